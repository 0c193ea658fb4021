/*
 * Drives a chunk_schedule by hand, playing the part of the transfer code, and checks which range
 * it hands out next and what it makes of a finished one. A test takes a request with next, gives
 * the blob's facts to plan once the first request is out, credits landed bytes with arrived and
 * ends the request with on_finished. The schedule keeps its progress in the download_state passed
 * to it, so that state must outlive it and can be inspected afterwards. Sizes are a few bytes,
 * mostly in chunks of 4, so that the offsets can be followed by eye.
 */
#include "repository/download/chunk_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The facts that the first answer brings. The chunk size applies to what follows the first chunk,
// whose own size the schedule was given when it was built.
blob_facts_t blob_of(uint64_t size, uint64_t chunk = 4)
{
    return {size, "\"0x8DC1\"", "", chunk};
}

// Takes requests until the schedule has no more to give at this moment. They are left in flight,
// so no chunk shows up twice, and the result is the pure order of asking.
std::vector<size_t> drain(chunk_schedule& schedule)
{
    std::vector<size_t> chunks;
    while (auto request = schedule.next())
        chunks.push_back(request->chunk);
    return chunks;
}

// The transport ended well, the status was 206 and the headers were accepted. Whether the chunk is
// whole still depends on the bytes credited to it, as the case of a short body shows.
const request_end_t whole_answer{true, 206, answer_verdict_t::accept};

}  // namespace

TEST(ChunkSchedule, AsksForTheFirstChunkAloneThenTheRest)
{
    download_state state;
    chunk_schedule schedule(state, 4);
    auto first = schedule.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->chunk, 0u);
    EXPECT_EQ(first->first, 0u);
    EXPECT_EQ(first->last, 3u);
    EXPECT_FALSE(schedule.next().has_value());  // nothing more before the size is known

    schedule.plan(blob_of(10));
    // Planning keeps the attempt already spent on chunk 0, so its limit runs on from the request
    // made before the size was known.
    EXPECT_EQ(schedule.attempts(0), 1);
    const auto second = schedule.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first, 8u);  // the last chunk, short, right after the first
    EXPECT_EQ(second->last, 9u);
    const auto third = schedule.next();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->first, 4u);
    EXPECT_EQ(third->last, 7u);
    EXPECT_FALSE(schedule.next().has_value());
    EXPECT_EQ(schedule.in_flight(), 3u);
}

TEST(ChunkSchedule, AsksForTheTailRightAfterTheFirstChunk)
{
    struct tail_case {
        const char* what;
        uint64_t size, tail_span;
        std::vector<size_t> order;  // after chunk 0
    };
    // 38 bytes make ten chunks, the last holding bytes 36 and 37. A tail of 6 begins at byte 32,
    // the start of chunk 8, so 9 and 8 go first; a tail of 10 begins at 28 and brings in chunk 7.
    // In a blob of 10 a tail of 9 begins at byte 1, in chunk 0, which is already out and is not
    // asked for again.
    const tail_case cases[] = {
        {"the last chunk holds the tail", 38, 2, {9, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a short last chunk and the one before", 38, 6, {9, 8, 1, 2, 3, 4, 5, 6, 7}},
        {"three chunks", 38, 10, {9, 8, 7, 1, 2, 3, 4, 5, 6}},
        {"the tail reaches into the first chunk", 10, 9, {2, 1}},
        {"one chunk", 3, 1, {}},
    };
    for (const auto& c : cases) {
        download_state state;
        chunk_schedule schedule(state, 4, c.tail_span);
        ASSERT_TRUE(schedule.next().has_value());
        schedule.plan(blob_of(c.size));
        EXPECT_EQ(drain(schedule), c.order) << c.what;
    }
}

TEST(ChunkSchedule, AChunkWaitingForItsRetryIsNotAskedBeforeItsTime)
{
    download_state state;
    chunk_schedule schedule(state, 4);
    ASSERT_TRUE(schedule.next().has_value());
    schedule.plan(blob_of(12));
    // One fixed time is used throughout and later moments are added to it, so the test never
    // sleeps and does not depend on the machine's speed.
    const auto now = chunk_schedule::clock::now();
    const auto tail = schedule.next(now);
    ASSERT_TRUE(tail.has_value());
    ASSERT_EQ(tail->chunk, 2u);
    ASSERT_EQ(schedule.on_finished(2, {true, 503, answer_verdict_t::drop}, now + std::chrono::seconds(2)),
              chunk_outcome_t::retry);
    const auto middle = schedule.next(now);
    ASSERT_TRUE(middle.has_value());
    EXPECT_EQ(middle->chunk, 1u);
    EXPECT_FALSE(schedule.next(now + std::chrono::seconds(1)).has_value());  // the throttled tail waits
    const auto again = schedule.next(now + std::chrono::seconds(2));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->chunk, 2u);
}

// A state that already has a plan skips the stage of asking for one chunk alone. The sizes are 4,
// 4, 4 and 1, so the tail starts at 12, and chunk 1, with one byte kept, goes on at 4 + 1 = 5.
TEST(ChunkSchedule, ResumesOnlyWhatIsMissingFromItsFirstMissingByte)
{
    download_state state;
    state.plan(13, 4);
    state.etag = "\"0x8DC1\"";
    state.chunk_done = {4, 1, 4, 0};
    chunk_schedule schedule(state, 4);
    const auto tail = schedule.next();
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->chunk, 3u);
    EXPECT_EQ(tail->first, 12u);
    const auto resumed = schedule.next();
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->chunk, 1u);
    EXPECT_EQ(resumed->first, 5u);
    EXPECT_TRUE(drain(schedule).empty());
}

TEST(ChunkSchedule, DecidesWhatBecomesOfAFinishedRange)
{
    struct end_case {
        const char* what;
        uint64_t arrived;  // bytes of chunk 1 (of 4) that landed
        request_end_t end;
        int attempts;      // made so far
        chunk_outcome_t outcome;
    };
    // A verdict of changed or fail decides whatever the transport says, while a broken transfer
    // with an accepted answer is worth another try. The fourth attempt is the last one: a 503 is
    // retried after the third and fails after the fourth.
    const end_case cases[] = {
        {"whole", 4, whole_answer, 1, chunk_outcome_t::done},
        {"cut short by the transport", 2, {false, 0, answer_verdict_t::accept}, 1, chunk_outcome_t::retry},
        {"a success with a short body", 2, whole_answer, 1, chunk_outcome_t::retry},
        {"cut short a fourth time", 2, {false, 0, answer_verdict_t::accept}, 4, chunk_outcome_t::fail},
        {"throttled", 0, {true, 503, answer_verdict_t::drop}, 3, chunk_outcome_t::retry},
        {"throttled a fourth time", 0, {true, 503, answer_verdict_t::drop}, 4, chunk_outcome_t::fail},
        {"not found", 0, {true, 404, answer_verdict_t::drop}, 1, chunk_outcome_t::fail},
        {"If-Match failed", 0, {true, 412, answer_verdict_t::changed}, 1, chunk_outcome_t::changed},
        {"another ETag", 0, {false, 0, answer_verdict_t::changed}, 1, chunk_outcome_t::changed},
        {"another range than asked", 0, {false, 0, answer_verdict_t::fail}, 1, chunk_outcome_t::fail},
        {"a 200 where a 206 was due", 0, {true, 200, answer_verdict_t::drop}, 1, chunk_outcome_t::fail},
        {"a write that failed", 1, {false, 0, answer_verdict_t::fail}, 1, chunk_outcome_t::fail},
        // A new connection through a proxy that says no says it again.
        {"the proxy's tunnel refused", 0, {false, 0, answer_verdict_t::drop, 403}, 1, chunk_outcome_t::fail},
        {"the proxy's 407", 0, {false, 0, answer_verdict_t::drop, 407}, 1, chunk_outcome_t::fail},
        {"the proxy's 502", 0, {false, 0, answer_verdict_t::drop, 502}, 1, chunk_outcome_t::retry},
    };
    for (const auto& c : cases) {
        download_state state;
        chunk_schedule schedule(state, 4);
        (void)schedule.next();
        schedule.plan(blob_of(16));
        // Chunk 1 out, and refused as often as the case says before this end.
        std::optional<chunk_request_t> request;
        // The tail is handed out before chunk 1, so the requests ahead of it are taken and left in
        // flight.
        do {
            request = schedule.next();
            ASSERT_TRUE(request.has_value()) << c.what;
        } while (request->chunk != 1);
        // Uses up the attempts before the one under test: with 4 in the table, three refusals and
        // three new requests come first. No retry time is passed, so the chunk can be asked for
        // again at once.
        for (int attempt = 1; attempt < c.attempts; ++attempt) {
            ASSERT_EQ(schedule.on_finished(1, {true, 503, answer_verdict_t::drop}), chunk_outcome_t::retry) << c.what;
            request = schedule.next();
            ASSERT_TRUE(request.has_value() && request->chunk == 1) << c.what;
        }
        ASSERT_EQ(schedule.attempts(1), c.attempts) << c.what;
        schedule.arrived(1, c.arrived);
        EXPECT_EQ(schedule.on_finished(1, c.end), c.outcome) << c.what;
        // Landed bytes stay recorded however the request ended. That lets a retry after 2 bytes
        // start at 4 + 2 = 6 instead of fetching them again.
        EXPECT_EQ(state.chunk_done[1], c.arrived) << c.what;
        if (c.outcome == chunk_outcome_t::retry) {
            const auto again = schedule.next();
            ASSERT_TRUE(again.has_value()) << c.what;
            EXPECT_EQ(again->chunk, 1u) << c.what;  // retries go before new chunks
            EXPECT_EQ(again->first, 4 + c.arrived) << c.what;
        }
    }
}

TEST(ChunkSchedule, TheFirstRequestIsRetriedBeforeTheSizeIsKnown)
{
    download_state state;
    chunk_schedule schedule(state, 4);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto request = schedule.next();
        ASSERT_TRUE(request.has_value()) << attempt;
        EXPECT_EQ(request->last, 3u);
        EXPECT_EQ(schedule.on_finished(0, {true, 503, answer_verdict_t::drop}), chunk_outcome_t::retry) << attempt;
    }
    ASSERT_TRUE(schedule.next().has_value());
    EXPECT_EQ(schedule.on_finished(0, {true, 503, answer_verdict_t::drop}), chunk_outcome_t::fail);

    // An empty blob has no byte to satisfy the range, hence the 416. The plan then holds no
    // chunks, yet the request for chunk 0 is still out and its end must count as done.
    download_state empty;
    chunk_schedule nothing_to_fetch(empty, 4);
    (void)nothing_to_fetch.next();
    nothing_to_fetch.plan(blob_of(0));
    EXPECT_EQ(nothing_to_fetch.on_finished(0, {true, 416, answer_verdict_t::accept}), chunk_outcome_t::done);
    EXPECT_FALSE(nothing_to_fetch.next().has_value());
    EXPECT_TRUE(empty.complete());
}
