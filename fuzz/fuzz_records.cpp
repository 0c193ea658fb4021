// Arbitrary Content-Range values from the service, and partial-download
// records and known archives' records from the disk (all outside input).
// Aborts when a parsed range is not a range within its total, or a parsed
// record does not describe its chunks consistently or does not read back as
// itself.
#include "repository/download/archive_record.h"
#include "repository/download/download_state.h"
#include "repository/download/range_answer.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    if (const auto range = parse_content_range(input))
        if (range->satisfied && (range->first > range->last || range->last >= range->total))
            std::abort();

    const size_t split = input.find('\0');
    const std::string name = split == std::string::npos ? "p.zip" : input.substr(0, split);
    const std::string text = split == std::string::npos ? input : input.substr(split + 1);
    if (const auto known = parse_archive_record(text, name)) {
        const auto again = parse_archive_record(format_archive_record(*known), name);
        if (!again || again->size != known->size || again->etag != known->etag || again->xxh3 != known->xxh3 ||
            again->file != known->file || known->etag.empty())
            std::abort();
    }
    const auto state = parse_partial_record(text, name);
    if (!state)
        return 0;
    // Chunks that start at 0, in order, none empty, and end at the size.
    if (state->etag.empty() || state->chunk_done.size() != state->chunk_starts.size() ||
        state->chunk_done.size() > max_chunks || (state->size == 0) != state->chunk_starts.empty() ||
        (!state->chunk_starts.empty() && state->chunk_starts[0] != 0))
        std::abort();
    uint64_t end = 0;
    for (size_t i = 0; i < state->chunk_done.size(); ++i) {
        if (state->chunk_start(i) != end || state->chunk_length(i) == 0 || state->chunk_done[i] > state->chunk_length(i))
            std::abort();
        end += state->chunk_length(i);
    }
    if (end != state->size)
        std::abort();
    const auto again = parse_partial_record(format_partial_record(name, *state), name);
    if (!again || again->size != state->size || again->etag != state->etag ||
        again->content_md5 != state->content_md5 || again->chunk_starts != state->chunk_starts ||
        again->chunk_done != state->chunk_done)
        std::abort();
    return 0;
}
