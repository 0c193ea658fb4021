#include "repository/download/download_state.h"

#include "repository/url.h"
#include "text/text.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

const char* const state_header = "velkin partial download 2";

bool read_number(std::istream& in, uint64_t& value)
{
    std::string word;
    if (!(in >> word))
        return false;
    const auto number = parse_decimal(word);
    if (!number)
        return false;
    value = *number;
    return true;
}

}  // namespace

void download_state::plan(uint64_t blob_size, uint64_t chunk, uint64_t first)
{
    known = true;
    size = blob_size;
    chunk_size = chunk;
    first_chunk = first == 0 ? chunk : first;
    chunk_done.assign(static_cast<size_t>(count_chunks(blob_size, chunk, first_chunk)), 0);
}

uint64_t download_state::count_chunks(uint64_t blob_size, uint64_t chunk, uint64_t first)
{
    if (blob_size == 0)
        return 0;
    return blob_size <= first ? 1 : 1 + chunk_count(blob_size - first, chunk);
}

uint64_t download_state::chunk_start(size_t index) const
{
    return index == 0 ? 0 : first_chunk + (index - 1) * chunk_size;
}

uint64_t download_state::chunk_length(size_t index) const
{
    return std::min(index == 0 ? first_chunk : chunk_size, size - chunk_start(index));
}

size_t download_state::chunk_of(uint64_t offset) const
{
    return offset < first_chunk ? 0 : static_cast<size_t>(1 + (offset - first_chunk) / chunk_size);
}

uint64_t download_state::bytes_done() const
{
    uint64_t done = 0;
    for (uint64_t bytes : chunk_done)
        done += bytes;
    return done;
}

bool download_state::complete() const
{
    return known && bytes_done() == size;
}

uint64_t download_state::written_end() const
{
    uint64_t end = 0;
    for (size_t i = 0; i < chunk_done.size(); ++i)
        if (chunk_done[i] > 0)
            end = chunk_start(i) + chunk_done[i];
    return end;
}

uint64_t download_state::available_from(uint64_t offset) const
{
    if (!known)
        return offset;
    for (size_t chunk = chunk_of(offset); offset < size; ++chunk) {
        const uint64_t end = chunk_start(chunk) + chunk_done[chunk];
        if (end <= offset)
            return offset;
        offset = end;
        if (chunk_done[chunk] < chunk_length(chunk))
            return offset;
    }
    return offset;
}

std::string format_partial_record(const std::string& blob_name, const download_state& state)
{
    std::string text = std::string(state_header) + "\n";
    text += "name " + percent_encode(blob_name, true) + "\n";
    text += "size " + std::to_string(state.size) + "\n";
    text += "etag " + percent_encode(state.etag, false) + "\n";
    text += "md5 " + percent_encode(state.content_md5, false) + "\n";
    text += "chunk " + std::to_string(state.chunk_size) + "\n";
    text += "first " + std::to_string(state.first_chunk) + "\n";
    text += "done";
    for (uint64_t done : state.chunk_done)
        text += " " + std::to_string(done);
    return text + "\n";
}

std::optional<download_state> parse_partial_record(const std::string& text, const std::string& blob_name)
{
    std::istringstream in(text);
    std::string header, name, size, etag, md5, chunk, first, done;
    if (!std::getline(in, header) || header != state_header || !read_field(in, "name", name) ||
        !read_field(in, "size", size) || !read_field(in, "etag", etag) || !read_field(in, "md5", md5) ||
        !read_field(in, "chunk", chunk) || !read_field(in, "first", first) || !std::getline(in, done) || done.compare(0, 4, "done") != 0)
        return std::nullopt;
    std::string rest;
    if (std::getline(in, rest) || !in.eof())
        return std::nullopt;  // anything after the last line
    const auto decoded_name = strict_percent_decode(name);
    const auto decoded_etag = strict_percent_decode(etag);
    const auto decoded_md5 = strict_percent_decode(md5);
    if (!decoded_name || *decoded_name != blob_name || !decoded_etag || decoded_etag->empty() || !decoded_md5)
        return std::nullopt;

    download_state state;
    std::istringstream size_in(size), chunk_in(chunk), first_in(first), done_in(done.substr(4));
    uint64_t blob_size = 0, chunk_size = 0, first_chunk = 0;
    std::string extra;
    if (!read_number(size_in, blob_size) || size_in >> extra || !read_number(chunk_in, chunk_size) ||
        chunk_in >> extra || chunk_size == 0 || !read_number(first_in, first_chunk) || first_in >> extra ||
        first_chunk == 0)
        return std::nullopt;
    // As many chunks as the line has numbers, counted before any is kept.
    const uint64_t chunks = download_state::count_chunks(blob_size, chunk_size, first_chunk);
    std::vector<uint64_t> done_bytes;
    for (uint64_t value = 0; done_bytes.size() < chunks && read_number(done_in, value);)
        done_bytes.push_back(value);
    if (done_bytes.size() != chunks || chunks > max_chunks || done_in >> extra)
        return std::nullopt;
    state.plan(blob_size, chunk_size, first_chunk);
    state.chunk_done = std::move(done_bytes);
    for (size_t i = 0; i < state.chunk_done.size(); ++i)
        if (state.chunk_done[i] > state.chunk_length(i))
            return std::nullopt;
    state.etag = *decoded_etag;
    state.content_md5 = *decoded_md5;
    return state;
}

