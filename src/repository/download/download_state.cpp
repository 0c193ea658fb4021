/*
 * Keeps the progress of a ranged download as two parallel vectors, where each chunk starts and how
 * many of its bytes are in the file, and turns that into a text record and back. A plan fills both
 * vectors with no bytes counted yet; the queries then derive lengths, gaps and completeness from
 * them. Parsing plans first, from the recorded lengths or from the older format's two sizes, and
 * only then lays the recorded progress over the plan, so a record that fails a check yields no
 * state at all.
 */
#include "repository/download/download_state.h"

#include "repository/url.h"
#include "text/text.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

const char* const state_header = "velkin partial download 3";
// The format before chunks of more than one length: kept downloads of it are carried on.
const char* const uniform_state_header = "velkin partial download 2";

// Takes the next whitespace-separated word, which parse_decimal must accept. False means either
// the end of the text or a word it refused, and `value` is then left as it was.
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

// "LENGTH" or "LENGTH*COUNT" for COUNT chunks of one length.
std::string format_lengths(const download_state& state)
{
    std::string text;
    // Each pass takes one run of equal lengths, so 4, 16, 16, 10 become "4 16*2 10".
    for (size_t i = 0; i < state.chunk_starts.size();) {
        const uint64_t length = state.chunk_length(i);
        size_t next = i + 1;
        while (next < state.chunk_starts.size() && state.chunk_length(next) == length)
            ++next;
        text += (text.empty() ? "" : " ") + std::to_string(length);
        if (next - i > 1)
            text += "*" + std::to_string(next - i);
        i = next;
    }
    return text;
}

// The lengths back; nothing for a word that is not one, or more than a
// download may have (counted before any is kept).
std::optional<std::vector<uint64_t>> parse_lengths(const std::string& text)
{
    std::istringstream in(text);
    std::vector<uint64_t> lengths;
    for (std::string word; in >> word;) {
        const size_t star = word.find('*');
        const auto length = parse_decimal(word.substr(0, star));
        const auto count = star == std::string::npos ? std::optional<uint64_t>(1) : parse_decimal(word.substr(star + 1));
        // `lengths` never holds more than max_chunks entries, so this subtraction cannot wrap.
        if (!length || !count || *count == 0 || *count > max_chunks - lengths.size())
            return std::nullopt;
        lengths.insert(lengths.end(), static_cast<size_t>(*count), *length);
    }
    return lengths;
}

}  // namespace

// For 95 bytes with chunk 30 and first 10, count_chunks gives 1 + 3 = 4 chunks, starting at 0, 10,
// 40 and 70, the last one 25 bytes long. `chunk` must not be 0 once the blob outgrows the first
// chunk, since the count divides by it. Nothing here caps the count, and the ETag and MD5 are left
// to the caller.
void download_state::plan(uint64_t blob_size, uint64_t chunk, uint64_t first)
{
    known = true;
    size = blob_size;
    first = first == 0 ? chunk : first;
    const auto count = static_cast<size_t>(count_chunks(blob_size, chunk, first));
    chunk_starts.resize(count);
    for (size_t i = 0; i < count; ++i)
        chunk_starts[i] = i == 0 ? 0 : first + (i - 1) * chunk;
    chunk_done.assign(count, 0);
}

bool download_state::plan_lengths(uint64_t blob_size, const std::vector<uint64_t>& lengths)
{
    if (lengths.size() > max_chunks)
        return false;
    // Built aside and moved in only after the last check, so a refused plan leaves the state
    // untouched.
    std::vector<uint64_t> starts;
    starts.reserve(lengths.size());
    uint64_t end = 0;
    for (uint64_t length : lengths) {
        // `end` never passes `blob_size`, so the subtraction cannot wrap, and lengths too large to
        // add up are caught before the sum could overflow.
        if (length == 0 || length > blob_size - end)
            return false;
        starts.push_back(end);
        end += length;
    }
    if (end != blob_size)
        return false;
    known = true;
    size = blob_size;
    chunk_starts = std::move(starts);
    chunk_done.assign(chunk_starts.size(), 0);
    return true;
}

uint64_t download_state::count_chunks(uint64_t blob_size, uint64_t chunk, uint64_t first)
{
    if (blob_size == 0)
        return 0;
    return blob_size <= first ? 1 : 1 + chunk_count(blob_size - first, chunk);
}

uint64_t download_state::chunk_start(size_t index) const
{
    return chunk_starts[index];
}

uint64_t download_state::chunk_length(size_t index) const
{
    // Lengths are not stored: a chunk runs to the start of the next one, and the last to the end
    // of the blob.
    return (index + 1 < chunk_starts.size() ? chunk_starts[index + 1] : size) - chunk_starts[index];
}

size_t download_state::chunk_of(uint64_t offset) const
{
    // The first start beyond `offset` belongs to the chunk after the wanted one. With starts 0, 10
    // and 40, offset 10 finds 40 and gives chunk 1. An offset past the end gives the last chunk; a
    // state without chunks gives 0, which is then no valid index.
    const auto after = std::upper_bound(chunk_starts.begin(), chunk_starts.end(), offset);
    return after == chunk_starts.begin() ? 0 : static_cast<size_t>(after - chunk_starts.begin() - 1);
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
    // An empty blob is complete as soon as it is planned, with 0 of 0 bytes.
    return known && bytes_done() == size;
}

uint64_t download_state::written_end() const
{
    uint64_t end = 0;
    // Starts ascend, so the last chunk with any bytes reaches furthest; gaps before it do not
    // count against it.
    for (size_t i = 0; i < chunk_done.size(); ++i)
        if (chunk_done[i] > 0)
            end = chunk_start(i) + chunk_done[i];
    return end;
}

uint64_t download_state::available_from(uint64_t offset) const
{
    if (!known)
        return offset;
    // With starts 0, 10 and 40, size 70 and 10, 30 and 5 bytes done, offset 3 moves to 10, then
    // 40, then 45, where the partial chunk ends the run; offset 50 lies beyond those 5 bytes and
    // comes back unchanged. Testing `offset < size` first keeps `chunk` a valid index.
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

// The fields are written in the order parse_partial_record reads them, and what it percent-decodes
// is encoded here; changing either side alone makes kept downloads unreadable.
std::string format_partial_record(const std::string& blob_name, const download_state& state)
{
    std::string text = std::string(state_header) + "\n";
    text += "name " + percent_encode(blob_name, true) + "\n";
    text += "size " + std::to_string(state.size) + "\n";
    text += "etag " + percent_encode(state.etag, false) + "\n";
    text += "md5 " + percent_encode(state.content_md5, false) + "\n";
    text += "chunks " + format_lengths(state) + "\n";
    text += "done";
    for (uint64_t done : state.chunk_done)
        text += " " + std::to_string(done);
    return text + "\n";
}

std::optional<download_state> parse_partial_record(const std::string& text, const std::string& blob_name)
{
    std::istringstream in(text);
    std::string header, name, size, etag, md5, chunks, chunk, first, done;
    if (!std::getline(in, header) || (header != state_header && header != uniform_state_header))
        return std::nullopt;
    const bool uniform = header == uniform_state_header;
    if (!read_field(in, "name", name) || !read_field(in, "size", size) || !read_field(in, "etag", etag) ||
        !read_field(in, "md5", md5) ||
        !(uniform ? read_field(in, "chunk", chunk) && read_field(in, "first", first) : read_field(in, "chunks", chunks)) ||
        !std::getline(in, done) || done.compare(0, 4, "done") != 0)
        return std::nullopt;
    std::string rest;
    if (std::getline(in, rest) || !in.eof())
        return std::nullopt;  // anything after the last line
    const auto decoded_name = strict_percent_decode(name);
    const auto decoded_etag = strict_percent_decode(etag);
    const auto decoded_md5 = strict_percent_decode(md5);
    // An empty ETag is refused because carrying on asks with If-Match on it; an empty MD5 only
    // means that the service stores none.
    if (!decoded_name || *decoded_name != blob_name || !decoded_etag || decoded_etag->empty() || !decoded_md5)
        return std::nullopt;

    download_state state;
    std::istringstream size_in(size), done_in(done.substr(4));
    uint64_t blob_size = 0;
    std::string extra;
    if (!read_number(size_in, blob_size) || size_in >> extra)
        return std::nullopt;
    if (uniform) {
        std::istringstream chunk_in(chunk), first_in(first);
        uint64_t chunk_size = 0, first_chunk = 0;
        // A chunk size of 0 must be refused before count_chunks, which divides by it.
        if (!read_number(chunk_in, chunk_size) || chunk_in >> extra || chunk_size == 0 ||
            !read_number(first_in, first_chunk) || first_in >> extra || first_chunk == 0 ||
            download_state::count_chunks(blob_size, chunk_size, first_chunk) > max_chunks)
            return std::nullopt;  // counted before any is kept
        state.plan(blob_size, chunk_size, first_chunk);
    } else {
        const auto lengths = parse_lengths(chunks);
        if (!lengths || !state.plan_lengths(blob_size, *lengths))
            return std::nullopt;
    }
    // As many numbers as the plan has chunks.
    std::vector<uint64_t> done_bytes;
    // The size test comes before the read, so a surplus number stays in the stream for the check
    // below to find.
    for (uint64_t value = 0; done_bytes.size() < state.chunk_done.size() && read_number(done_in, value);)
        done_bytes.push_back(value);
    if (done_bytes.size() != state.chunk_done.size() || done_in >> extra)
        return std::nullopt;
    state.chunk_done = std::move(done_bytes);
    // complete() compares only sums, so one chunk claiming too much could hide another's missing
    // bytes: 20 and 0 for two chunks of 10 would pass as whole.
    for (size_t i = 0; i < state.chunk_done.size(); ++i)
        if (state.chunk_done[i] > state.chunk_length(i))
            return std::nullopt;
    state.etag = *decoded_etag;
    state.content_md5 = *decoded_md5;
    return state;
}
