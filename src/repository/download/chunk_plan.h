#pragma once

// How a blob is cut into chunks before any byte of it is fetched: from the
// listing's size, ETag and MD5, or after the first answer told them; and
// whether a download kept from an earlier run fits what the listing says.

#include "repository/download/download_state.h"
#include "repository/listing_page.h"

#include <cstdint>
#include <optional>
#include <vector>

// The size of the chunks after the first of a blob of `size` bytes whose
// first chunk is `first` bytes: of one size, at most `largest`, so that the
// chunks (the first one among them) fill whole waves of `streams`
// requests, as few waves as hold them (a blob that fits one wave: every
// stream has a chunk at once); in whole 64 KiB, never below 1 MiB (or
// `largest` when that is less).
uint64_t planned_chunk_size(uint64_t size, uint64_t first, int streams, uint64_t largest);

// The lengths of chunks of `size` bytes in all, at most `largest`, that
// `streams` streams of one rate finish one after another rather than a
// wave at once: they grow a step at a time from the first stream's to the
// last's, go on at the last's length and shrink again step by step at the
// end, so that the bytes fill in front to back all through the download.
// Nothing when the step would be under 256 KiB (or fewer than 2 streams).
std::vector<uint64_t> staggered_lengths(uint64_t size, int streams, uint64_t largest);

// Whether the listing told the blob's size and ETag: enough to plan the
// download and to hold every request to that version.
bool listed_in_full(const listed_blob_t& listed);

// The download of a blob planned from what the listing told of it, before
// any request, none fetched, the listed ETag and MD5 kept: with a stored
// MD5, which can only take the bytes in order, the staggered chunks above;
// else (or where they do not fit) chunks of one size that fill whole waves
// of `streams` requests.
// Nothing when the listing gave no size or no ETag, or a size beyond what a
// download may have: the first answer must tell them.
std::optional<download_state> plan_from_listing(const listed_blob_t& listed, int streams, uint64_t largest);

// Whether a download kept from an earlier run may be carried on: it is of
// the blob the listing names (same ETag and size), or the listing did not
// tell (then the service's answers decide). A kept download of another
// version starts afresh without a request spent on it.
bool kept_download_fits(const download_state& kept, const listed_blob_t& listed);
