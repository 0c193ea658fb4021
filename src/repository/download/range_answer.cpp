/*
 * Turns an answer's status and headers into a verdict, with no I/O and no state kept between
 * calls. Both judges read the Content-Range through the same parser. The first judge also yields
 * the blob's size, ETag and MD5, and later answers are held against the state that describes that
 * blob.
 */
#include "repository/download/range_answer.h"

#include "text/text.h"

#include <algorithm>

std::optional<content_range_t> parse_content_range(const std::string& text)
{
    const std::string unit = "bytes ";
    const size_t slash = text.find('/');
    // Once the prefix matches, the slash is at index 6 or later, so the length slash - unit.size()
    // below cannot wrap.
    if (text.compare(0, unit.size(), unit) != 0 || slash == std::string::npos)
        return std::nullopt;
    content_range_t range;
    const auto total = parse_decimal(text.substr(slash + 1));
    if (!total)
        return std::nullopt;
    range.total = *total;
    if (text.compare(unit.size(), slash - unit.size(), "*") == 0)
        return range;
    const size_t dash = text.find('-', unit.size());
    // A dash past the slash is not part of the range, and the length taken from it below would
    // wrap.
    if (dash == std::string::npos || dash > slash)
        return std::nullopt;
    const auto first = parse_decimal(text.substr(unit.size(), dash - unit.size()));
    const auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
    // The last byte is inclusive: "bytes 0-1023/1024" passes, "bytes 0-1024/1024" does not, and a
    // total of 0 admits no range.
    if (!first || !last || *first > *last || *last >= range.total)
        return std::nullopt;
    range.first = *first;
    range.last = *last;
    range.satisfied = true;
    return range;
}

first_answer_t judge_first_answer(long status, const header_map& headers, uint64_t chunk_size)
{
    first_answer_t answer;
    const auto range = parse_content_range(header_value(headers, "content-range"));
    if (status == 416 && range && !range->satisfied && range->total == 0) {
        // An empty blob satisfies no range.
        answer.verdict = answer_verdict_t::accept;
        answer.blob = {0, header_value(headers, "etag"), header_value(headers, "x-ms-blob-content-md5"), chunk_size,
                       chunk_size};
        return answer;
    }
    if (status == 200) {
        // The whole blob in this answer, with the whole blob's Content-MD5;
        // a cache that joined the answer from ranges passes on theirs.
        const auto size = parse_decimal(header_value(headers, "content-length"));
        if (!size) {
            answer.verdict = answer_verdict_t::fail;
            return answer;
        }
        std::string md5 = header_value(headers, "content-md5");
        if (md5.empty())
            md5 = header_value(headers, "x-ms-blob-content-md5");
        answer.verdict = answer_verdict_t::accept;
        // The blob becomes a single chunk; the floor of 1 keeps the chunk size from being 0 when
        // the blob is empty.
        answer.blob = {*size, header_value(headers, "etag"), md5, std::max<uint64_t>(*size, 1),
                       std::max<uint64_t>(*size, 1)};
        return answer;
    }
    if (status != 206)
        return answer;
    // With chunk_size 1000, a blob of 5000 must answer 0-999 and one of 300 must answer 0-299. A
    // satisfied range has a total of at least 1, so the subtraction cannot wrap there.
    if (!range || !range->satisfied || range->first != 0 || range->last != std::min(chunk_size, range->total) - 1 ||
        chunk_count(range->total, chunk_size) > max_chunks) {
        answer.verdict = answer_verdict_t::fail;
        return answer;
    }
    answer.verdict = answer_verdict_t::accept;
    answer.blob = {range->total, header_value(headers, "etag"), header_value(headers, "x-ms-blob-content-md5"),
                   chunk_size, chunk_size};
    return answer;
}

answer_verdict_t judge_range_answer(long status, const header_map& headers, uint64_t first, uint64_t last,
                                    const download_state& known)
{
    // Requests carry If-Match when an ETag is known, so 412 means it no longer matches; 416 means
    // a range that fitted the known size no longer does.
    if (status == 412 || status == 416)
        return answer_verdict_t::changed;
    if (status != 206)
        return answer_verdict_t::drop;
    const auto range = parse_content_range(header_value(headers, "content-range"));
    // Looked at before the range itself, so that a different total is told as a changed blob and
    // not as a plain failure.
    if (range && range->satisfied && range->total != known.size)
        return answer_verdict_t::changed;
    const std::string etag = header_value(headers, "etag");
    // An ETag missing on either side proves nothing, so only two that differ count as a change.
    if (!etag.empty() && !known.etag.empty() && etag != known.etag)
        return answer_verdict_t::changed;
    if (!range || !range->satisfied || range->first != first || range->last != last)
        return answer_verdict_t::fail;
    return answer_verdict_t::accept;
}
