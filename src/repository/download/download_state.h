#pragma once

// What a download knows of its blob and how far each chunk got: enough to
// carry on from where it stopped, and the text record of it that a later
// run reads back. A field of the record is added here and nowhere else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Past this many chunks a blob is refused: the state would no longer be
// small (16 TiB at 16 MiB a chunk), and a size claimed by a broken service
// or record must not cost unbounded memory.
constexpr uint64_t max_chunks = uint64_t{1} << 20;

// How many chunks of `chunk` bytes (not 0) hold `size` bytes.
constexpr uint64_t chunk_count(uint64_t size, uint64_t chunk)
{
    return size / chunk + (size % chunk != 0 ? 1 : 0);
}

struct download_state {
    bool known = false;  // size, ETag and chunks are set
    uint64_t size = 0;
    std::string etag;
    std::string content_md5;  // of the whole blob, base64; empty when the service stores none
    std::vector<uint64_t> chunk_starts;  // where each chunk starts, in order, the first at 0
    std::vector<uint64_t> chunk_done;    // bytes of each chunk in the file, counted from its start

    // Plans `size` bytes as a first chunk of `first` bytes (0: `chunk`) and
    // chunks of `chunk` bytes after it, none of them fetched.
    void plan(uint64_t blob_size, uint64_t chunk, uint64_t first = 0);
    // Plans chunks of these lengths, in order, none of them fetched; false,
    // and nothing planned, when a length is 0, they do not add up to
    // `blob_size` or there are more than a download may have.
    bool plan_lengths(uint64_t blob_size, const std::vector<uint64_t>& lengths);
    // How many chunks such a plan has.
    static uint64_t count_chunks(uint64_t blob_size, uint64_t chunk, uint64_t first);
    uint64_t chunk_start(size_t index) const;
    uint64_t chunk_length(size_t index) const;
    size_t chunk_of(uint64_t offset) const;
    uint64_t bytes_done() const;
    bool complete() const;
    // One past the last byte written, over all chunks.
    uint64_t written_end() const;
    // Where the bytes in the file that run without a gap from `offset` end.
    uint64_t available_from(uint64_t offset) const;
};

// The record's text, and back. Parsing gives nothing for a text that is not
// a whole record of this format version for `blob_name`.
std::string format_partial_record(const std::string& blob_name, const download_state& state);
std::optional<download_state> parse_partial_record(const std::string& text, const std::string& blob_name);
