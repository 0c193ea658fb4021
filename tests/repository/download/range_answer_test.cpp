/*
 * Checks how the status and headers of an HTTP answer are turned into a decision, with no server
 * involved. parse_content_range reads the Content-Range text, judge_first_answer learns size,
 * chunk size, ETag and MD5 from the answer to the opening range, and judge_range_answer holds a
 * later answer against what is already known.
 */
#include "repository/download/range_answer.h"

#include <gtest/gtest.h>

struct content_range_case {
    const char* text;
    bool parsed;
    content_range_t range;
};

TEST(ParseContentRange, ReadsRangesAndUnsatisfiedTotals)
{
    // Ranges include both ends, so the last byte must be below the total: 4095 fits in 4096 and
    // 4096 does not. The largest total that fits 64 bits is accepted, and a longer one is refused
    // instead of wrapping round. The form is exact: a second space, a trailing space or another
    // unit is no range.
    const content_range_case cases[] = {
        {"bytes 0-1023/4096", true, {true, 0, 1023, 4096}},
        {"bytes 4095-4095/4096", true, {true, 4095, 4095, 4096}},
        {"bytes */0", true, {false, 0, 0, 0}},
        {"bytes */11", true, {false, 0, 0, 11}},
        {"bytes 0-18446744073709551614/18446744073709551615", true, {true, 0, 18446744073709551614ULL, 18446744073709551615ULL}},
        {"bytes 0-4096/4096", false, {}},   // past the end
        {"bytes 10-9/4096", false, {}},     // backwards
        {"bytes 0--1/0", false, {}},
        {"bytes 0-1023/*", false, {}},
        {"bytes 0-1023", false, {}},
        {"items 0-1/2", false, {}},
        {"bytes  0-1/2", false, {}},
        {"bytes 0-1/2 ", false, {}},
        {"bytes 0-1/99999999999999999999", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        const auto range = parse_content_range(c.text);
        ASSERT_EQ(range.has_value(), c.parsed) << c.text;
        if (range) {
            EXPECT_EQ(range->satisfied, c.range.satisfied) << c.text;
            EXPECT_EQ(range->first, c.range.first) << c.text;
            EXPECT_EQ(range->last, c.range.last) << c.text;
            EXPECT_EQ(range->total, c.range.total) << c.text;
        }
    }
}

namespace {

const char* const etag = "\"0x8DC1\"";

// An empty argument leaves its header out altogether, which is how the cases without an ETag or a
// Content-Range are made.
header_map answer_headers(const std::string& range, const std::string& tag = etag, const std::string& md5 = "")
{
    header_map headers;
    if (!range.empty())
        headers["content-range"] = range;
    if (!tag.empty())
        headers["etag"] = tag;
    if (!md5.empty())
        headers["x-ms-blob-content-md5"] = md5;
    return headers;
}

}  // namespace

TEST(JudgeFirstAnswer, LearnsTheBlobOrSaysWhyNot)
{
    struct first_case {
        const char* what;
        long status;
        header_map headers;
        answer_verdict_t verdict;
        uint64_t size;
        uint64_t chunk_size;
    };
    header_map whole = {{"content-length", "10"}, {"etag", etag}, {"content-md5", "bWQ1"}};
    header_map whole_without_length = {{"etag", etag}};
    // The judge is told that chunks are 4 bytes, so the range asked was 0-3. A 206 may stop short
    // of that only where the blob ends: 0-2/3 is accepted, 0-2/10 is not. A 200 carries the whole
    // blob, so its one chunk is 10 bytes and not 4. A 416 is accepted only with a total of 0,
    // since an empty blob has no byte to give.
    const first_case cases[] = {
        {"the first chunk of a larger blob", 206, answer_headers("bytes 0-3/10", etag, "bWQ1"), answer_verdict_t::accept, 10, 4},
        {"a blob shorter than a chunk", 206, answer_headers("bytes 0-2/3"), answer_verdict_t::accept, 3, 4},
        {"the empty blob", 416, answer_headers("bytes */0"), answer_verdict_t::accept, 0, 4},
        {"a 416 for a blob that has bytes", 416, answer_headers("bytes */10"), answer_verdict_t::drop, 0, 0},
        {"the range ignored: the whole blob", 200, whole, answer_verdict_t::accept, 10, 10},
        {"a 200 without a length", 200, whole_without_length, answer_verdict_t::fail, 0, 0},
        {"another range than asked", 206, answer_headers("bytes 1-4/10"), answer_verdict_t::fail, 0, 0},
        {"a short range of a larger blob", 206, answer_headers("bytes 0-2/10"), answer_verdict_t::fail, 0, 0},
        {"no Content-Range", 206, answer_headers(""), answer_verdict_t::fail, 0, 0},
        {"more chunks than a download may have", 206, answer_headers("bytes 0-3/18446744073709551615"),
         answer_verdict_t::fail, 0, 0},
        {"throttled", 503, {}, answer_verdict_t::drop, 0, 0},
        {"not found", 404, {}, answer_verdict_t::drop, 0, 0},
    };
    for (const auto& c : cases) {
        const first_answer_t answer = judge_first_answer(c.status, c.headers, 4);
        EXPECT_EQ(answer.verdict, c.verdict) << c.what;
        // Only an accepted answer has its blob compared, so the zeros in the other cases are not
        // expectations.
        if (answer.verdict == answer_verdict_t::accept) {
            EXPECT_EQ(answer.blob.size, c.size) << c.what;
            EXPECT_EQ(answer.blob.chunk_size, c.chunk_size) << c.what;
            EXPECT_EQ(answer.blob.etag, etag) << c.what;
        }
    }
    // The MD5 wanted is that of the whole blob. A range answer gives it in x-ms-blob-content-md5,
    // while a 200 may give it as plain Content-MD5 because its body is the whole blob.
    EXPECT_EQ(judge_first_answer(206, answer_headers("bytes 0-3/10", etag, "bWQ1"), 4).blob.content_md5, "bWQ1");
    EXPECT_EQ(judge_first_answer(200, whole, 4).blob.content_md5, "bWQ1");  // the whole blob's Content-MD5
    // A whole answer a cache joined from ranges carries the ranges' header.
    const header_map joined = {{"content-length", "10"}, {"etag", etag}, {"x-ms-blob-content-md5", "am9pbmVk"}};
    EXPECT_EQ(judge_first_answer(200, joined, 4).blob.content_md5, "am9pbmVk");
}

TEST(JudgeRangeAnswer, AcceptsOnlyTheRangeAskedOfTheSameBlob)
{
    download_state known;
    // Ten bytes in fours make the chunks 0-3, 4-7 and 8-9; the cases all ask for the second.
    known.plan(10, 4);
    known.etag = etag;
    struct range_case {
        const char* what;
        long status;
        header_map headers;
        answer_verdict_t verdict;
    };
    // A sign of another blob (ETag, total, 412 or 416) gives changed, while a wrong or unreadable
    // range gives fail. A missing ETag is tolerated, as range and total still have to agree.
    const range_case cases[] = {
        {"the range asked", 206, answer_headers("bytes 4-7/10"), answer_verdict_t::accept},
        {"the range asked, no ETag", 206, answer_headers("bytes 4-7/10", ""), answer_verdict_t::accept},
        {"another ETag", 206, answer_headers("bytes 4-7/10", "\"0x8DC2\""), answer_verdict_t::changed},
        {"another size", 206, answer_headers("bytes 4-7/11"), answer_verdict_t::changed},
        {"If-Match failed", 412, {}, answer_verdict_t::changed},
        {"the range no longer exists", 416, answer_headers("bytes */3"), answer_verdict_t::changed},
        {"a shifted range", 206, answer_headers("bytes 5-8/10"), answer_verdict_t::fail},
        {"a shorter range", 206, answer_headers("bytes 4-6/10"), answer_verdict_t::fail},
        {"no Content-Range", 206, answer_headers(""), answer_verdict_t::fail},
        {"a Content-Range that lies", 206, answer_headers("bytes 7-4/10"), answer_verdict_t::fail},
        {"the whole blob instead", 200, answer_headers(""), answer_verdict_t::drop},
        {"throttled", 503, {}, answer_verdict_t::drop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_range_answer(c.status, c.headers, 4, 7, known), c.verdict) << c.what;
}
