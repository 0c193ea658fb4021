#pragma once

// The parallel ranged download. When the listing told the blob's size and
// ETag, every chunk is planned from them and the chunks go out over several
// pooled connections at once from the first moment; otherwise the first
// request asks for the first chunk alone, and its answer tells them. The
// transfers are driven by one multi handle on the calling thread and
// written in place into the download's file. Every range carries If-Match
// with the ETag as soon as one is known, so a blob replaced midway fails the
// download instead of mixing two versions.

#include "repository/download/partial_download.h"
#include "repository/blob_client.h"
#include "repository/listing_page.h"
#include "repository/session.h"

#include <cstdint>
#include <functional>
#include <string>

struct ranged_download_options {
    // What the listing told of the blob; empty when nothing.
    listed_blob_t listed;
    int streams = 16;
    uint64_t chunk_size = 16ULL << 20;
    // One request for the whole blob, without a range.
    bool whole = false;
    // Bytes a second over all streams; 0: no cap.
    uint64_t max_rate = 0;
    // Every request carries Cache-Control: no-cache.
    bool refresh = false;
    download_progress_fn progress;
    // Called with the state as bytes land (at most once per look at the
    // transfers): which parts of the file hold the blob's bytes so far.
    std::function<void(const download_state& state)> landed;
    // Called once the size is known, before anything is written; what it
    // throws ends the download and leaves it unchanged.
    std::function<void(uint64_t size)> before_writing;
    // Called once the download is complete and its MD5 (when the service
    // stores one) matched, with the XXH3-128 of the whole blob in hex.
    std::function<void(const std::string& xxh3_hex)> verified;
    // Polled between network events, beside the session's stop check; true
    // stops every transfer.
    std::function<bool()> cancelled;
};

enum class ranged_result_t {
    complete,         // every byte in place, the MD5 (when known) matches
    failed,           // a range ran out of attempts, or a write or an answer went wrong
    blob_changed,     // 412, or another size or ETag than planned
    digest_mismatch,  // every byte arrived but the whole-blob MD5 differs
    cancelled,
};

// Downloads the blob at `signed_url` into `part`. With its state unknown
// the download starts afresh (planned from the listed facts when they are
// known, and then `before_writing` is called before any request);
// otherwise only the missing bytes are asked for, with If-Match on the
// state's ETag. The state is kept up to date and checkpointed through
// `part` at least once a second and at the end. A digest mismatch notes the
// stored and the computed MD5 in the session's failure facts.
ranged_result_t download_ranges(repository_session& session, const transfer_options& transfer,
                                const std::string& signed_url, partial_download& part,
                                const ranged_download_options& options);
