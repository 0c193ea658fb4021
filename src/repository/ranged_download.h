#pragma once

// The parallel ranged download. The first request asks for the first chunk;
// its answer gives the blob's size, ETag and whole-blob MD5, and as soon as
// those are in, the other chunks go out over several pooled connections at
// once, driven by one multi handle on the calling thread and written in
// place into the file. Every later range carries If-Match with that ETag, so
// a blob replaced midway fails the download instead of mixing two versions.

#include "repository/connection_pool.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Called while a download streams: bytes in the file so far, and the total
// when known (else -1).
using download_progress_fn = std::function<void(uint64_t received, int64_t total)>;

// A Content-Range value: "bytes 0-1023/4096", or "bytes */4096" for a range
// that the blob cannot satisfy (satisfied false, first and last 0).
struct content_range_t {
    bool satisfied = false;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;
};
std::optional<content_range_t> parse_content_range(const std::string& text);

// Past this many chunks a blob is refused: the state would no longer be
// small (16 TiB at 16 MiB a chunk), and a size claimed by a broken service
// or record must not cost unbounded memory.
constexpr uint64_t max_chunks = uint64_t{1} << 20;

// How many chunks of `chunk` bytes (not 0) hold `size` bytes.
constexpr uint64_t chunk_count(uint64_t size, uint64_t chunk)
{
    return size / chunk + (size % chunk != 0 ? 1 : 0);
}

// What a download knows of its blob and how far each chunk got, enough to
// carry on from where it stopped.
struct download_state {
    bool known = false;  // size, ETag and chunks are set
    uint64_t size = 0;
    std::string etag;
    std::string content_md5;  // of the whole blob, base64; empty when the service stores none
    uint64_t chunk_size = 0;
    std::vector<uint64_t> chunk_done;  // bytes of each chunk in the file, counted from its start

    // Plans `size` bytes as chunks of `chunk` bytes, none of them fetched.
    void plan(uint64_t blob_size, uint64_t chunk);
    uint64_t chunk_length(size_t index) const;
    uint64_t bytes_done() const;
    bool complete() const;
};

struct ranged_download_options {
    int streams = 16;
    uint64_t chunk_size = 16ULL << 20;
    download_progress_fn progress;
    // Called at least once a second while bytes arrive, and at the end.
    std::function<void(const download_state&)> checkpoint;
    // Called once the size is known, before anything is written; what it
    // throws ends the download and leaves it unchanged.
    std::function<void(uint64_t size)> before_writing;
    // Polled between network events, beside the pool's stop check; true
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

// Downloads the blob at `signed_url` into `fd` (open for reading and
// writing: the MD5 reads back chunks that arrived ahead of their turn).
// With `state` unknown the download starts afresh; otherwise only the
// missing bytes are asked for, with If-Match on the state's ETag. `state` is
// kept up to date either way.
ranged_result_t download_ranges(const std::string& signed_url, const transfer_options& transfer, int fd,
                                download_state& state, const ranged_download_options& options);
