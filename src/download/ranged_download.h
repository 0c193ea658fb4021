#pragma once

// The parallel ranged download. The first request asks for the first chunk;
// its answer gives the blob's size, ETag and whole-blob MD5, and as soon as
// those are in, the other chunks go out over several pooled connections at
// once, driven by one multi handle on the calling thread and written in
// place into the download's file. Every later range carries If-Match with
// that ETag, so a blob replaced midway fails the download instead of mixing
// two versions.

#include "download/partial_download.h"
#include "repository/blob_client.h"
#include "repository/session.h"

#include <cstdint>
#include <functional>
#include <string>

struct ranged_download_options {
    int streams = 16;
    uint64_t chunk_size = 16ULL << 20;
    // One request for the whole blob, without a range.
    bool whole = false;
    download_progress_fn progress;
    // Called with the state as bytes land (at most once per look at the
    // transfers): which parts of the file hold the blob's bytes so far.
    std::function<void(const download_state& state)> landed;
    // Called once the size is known, before anything is written; what it
    // throws ends the download and leaves it unchanged.
    std::function<void(uint64_t size)> before_writing;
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
// the download starts afresh; otherwise only the missing bytes are asked
// for, with If-Match on the state's ETag. The state is kept up to date and
// checkpointed through `part` at least once a second and at the end.
ranged_result_t download_ranges(repository_session& session, const transfer_options& transfer,
                                const std::string& signed_url, partial_download& part,
                                const ranged_download_options& options);
