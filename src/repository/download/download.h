#pragma once

#include "repository/download/partial_download.h"
#include "repository/download/ranged_download.h"
#include "repository/session.h"

#include <filesystem>
#include <functional>
#include <string>

// Downloads the whole blob into `destination` (created or truncated; its
// directory must exist): as parallel ranges, or as one request when
// VELKIN_DOWNLOAD_STREAMS is 1. Throws std::runtime_error "Failed to open
// destination file." before any request when it cannot be opened, and
// "Failed to download blob." when the download fails, a write to the file
// fails, the blob changes midway or the bytes do not match what the service
// announced.
void Azure_blob_download(std::string container, std::string blob_name, std::filesystem::path destination,
                         const download_progress_fn& progress = {});

struct download_hooks {
    download_progress_fn progress;
    // The state as bytes land: which parts of the file are in.
    std::function<void(const download_state& state)> landed;
    // What the file held was thrown away, to be fetched again from the start.
    std::function<void()> discarded;
    // Once the blob's size is known, before a byte is written; what it throws
    // ends the download.
    std::function<void(uint64_t size)> before_writing;
    // Once the file holds the whole blob and its MD5, when the service
    // stores one, matched: the XXH3-128 of the blob in hex (blob_digest.h),
    // which tells the same bytes again later.
    std::function<void(const std::string& xxh3_hex)> verified;
};

// The same into `part`, carrying on from its state when it is known: only
// the missing bytes are asked for, with If-Match on the state's ETag. When
// the blob no longer matches the state (412, another size) it is downloaded
// again from the start, once. Bytes that fail the whole-blob MD5 (spoilt on
// disk, or in a cache on the way) are fetched once more, whole, every range
// with Cache-Control: no-cache, before the download fails. With one stream
// nothing is kept for a later run. VELKIN_MAX_RATE caps the rate over all
// the streams. `listed` is what
// the listing told of the blob: with its size and ETag every chunk goes out
// at once, each with If-Match on that ETag, and a kept download of another
// ETag starts afresh without asking; a blob changed since the listing fails
// the download. Throws as above, and "Interrupted" when the session was
// told to stop; an MD5 that does not match is noted in the session's
// failure facts with the package's name.
void Azure_blob_download(repository_session& session, std::string container, std::string blob_name,
                         partial_download& part, const download_hooks& hooks, const listed_blob_t& listed = {});
