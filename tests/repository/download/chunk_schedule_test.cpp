#include "repository/download/chunk_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

blob_facts_t blob_of(uint64_t size, uint64_t chunk = 4)
{
    return {size, "\"0x8DC1\"", "", chunk};
}

std::vector<size_t> drain(chunk_schedule& schedule)
{
    std::vector<size_t> chunks;
    while (auto request = schedule.next())
        chunks.push_back(request->chunk);
    return chunks;
}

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
        do {
            request = schedule.next();
            ASSERT_TRUE(request.has_value()) << c.what;
        } while (request->chunk != 1);
        for (int attempt = 1; attempt < c.attempts; ++attempt) {
            ASSERT_EQ(schedule.on_finished(1, {true, 503, answer_verdict_t::drop}), chunk_outcome_t::retry) << c.what;
            request = schedule.next();
            ASSERT_TRUE(request.has_value() && request->chunk == 1) << c.what;
        }
        ASSERT_EQ(schedule.attempts(1), c.attempts) << c.what;
        schedule.arrived(1, c.arrived);
        EXPECT_EQ(schedule.on_finished(1, c.end), c.outcome) << c.what;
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

    download_state empty;
    chunk_schedule nothing_to_fetch(empty, 4);
    (void)nothing_to_fetch.next();
    nothing_to_fetch.plan(blob_of(0));
    EXPECT_EQ(nothing_to_fetch.on_finished(0, {true, 416, answer_verdict_t::accept}), chunk_outcome_t::done);
    EXPECT_FALSE(nothing_to_fetch.next().has_value());
    EXPECT_TRUE(empty.complete());
}

TEST(PlannedChunkSize, KeepsEveryStreamBusyWithinBounds)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    struct size_case {
        const char* what;
        uint64_t size;
        int streams;
        uint64_t largest;
        uint64_t chunk;
    };
    const size_case cases[] = {
        {"200 MiB over 16 streams: 15 chunks after the first", 200 * mib, 16, 16 * mib, 12608 * 1024},
        {"1 GiB: the largest chunk", 1024 * mib, 16, 16 * mib, 16 * mib},
        {"20 MiB: never below 1 MiB", 20 * mib, 16, 16 * mib, 1 * mib},
        {"within the first chunk", 10 * mib, 16, 16 * mib, 16 * mib},
        {"one stream", 200 * mib, 1, 16 * mib, 16 * mib},
        {"a largest chunk below 1 MiB", 100 * mib, 8, 64 * 1024, 64 * 1024},
        {"two streams", 48 * mib, 2, 64 * mib, 32 * mib},
    };
    for (const auto& c : cases) {
        const uint64_t chunk = planned_chunk_size(c.size, 16 * mib, c.streams, c.largest);
        EXPECT_EQ(chunk, c.chunk) << c.what;
        if (c.size > 16 * mib && c.streams > 1 && chunk < c.largest && chunk > mib) {
            EXPECT_LE(download_state::count_chunks(c.size, chunk, 16 * mib), static_cast<uint64_t>(c.streams)) << c.what;
        }
    }
}

TEST(ChunkSchedule, PlansFillWholeWavesOfTheStreams)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    constexpr uint64_t largest = 16 * mib;
    struct wave_case {
        const char* what;
        uint64_t size;
        int streams;
        uint64_t waves;  // full rounds of `streams` requests
    };
    const wave_case cases[] = {
        {"one wave: a chunk for each stream", 200 * mib, 16, 1},
        {"just over one wave of the largest chunks", 256 * mib + 1, 16, 2},
        {"the /usr/lib package: 27 largest chunks would leave 5 streams idle", 441000000, 16, 2},
        {"1 GiB", 1024 * mib, 16, 4},
        {"just under four waves", 1024 * mib - 1, 16, 4},
        {"4 GiB over 8 streams", 4096 * mib, 8, 32},
        {"3 streams", 100 * mib, 3, 3},
        {"one stream", 40 * mib, 1, 3},
    };
    for (const auto& c : cases) {
        const auto planned = plan_from_listing({c.size, "\"0x8DC1\"", ""}, c.streams, largest);
        ASSERT_TRUE(planned.has_value()) << c.what;
        const uint64_t chunks = planned->chunk_done.size();
        EXPECT_EQ(chunks, c.waves * static_cast<uint64_t>(c.streams)) << c.what << ": chunks";
        EXPECT_LE(planned->chunk_size, largest) << c.what;
        EXPECT_EQ(planned->chunk_size % (64 * 1024), 0u) << c.what;
        // The last chunk is never much smaller than the others: the last wave ends with the rest.
        EXPECT_GE(planned->chunk_length(chunks - 1), planned->chunk_size / 2) << c.what << ": last chunk";
        uint64_t sum = 0;
        for (size_t i = 0; i < chunks; ++i)
            sum += planned->chunk_length(i);
        EXPECT_EQ(sum, c.size) << c.what;

        // Without the listing's facts the first request asks for the largest
        // chunk alone, and the rest fill the waves it begins.
        if (c.size > largest && c.streams > 1) {
            const uint64_t rest = planned_chunk_size(c.size, largest, c.streams, largest);
            EXPECT_EQ(download_state::count_chunks(c.size, rest, largest) % static_cast<uint64_t>(c.streams), 0u)
                << c.what << ": chunks after the first one's answer";
        }
    }
}

TEST(ChunkSchedule, PlansEveryChunkFromTheListing)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    const std::string etag = "\"0x8DC1\"";
    struct listing_case {
        const char* what;
        listed_blob_t listed;
        int streams;
        uint64_t largest;
        bool planned;
        uint64_t chunk;   // every chunk's size, the first's too
        size_t chunks;
        std::vector<size_t> first_asked;  // the requests that go first, in order
    };
    const listing_case cases[] = {
        {"200 MiB over 16 streams: one chunk each", {200 * mib, etag, "md5"}, 16, 16 * mib, true, 12800 * 1024, 16,
         {0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"1 GiB: chunks of the largest size, the last 4 MiB in the last one", {1024 * mib, etag, ""}, 16, 16 * mib, true,
         16 * mib, 64, {0, 63, 1, 2}},
        {"a tail of two chunks", {10 * mib + 1, etag, ""}, 16, 16 * mib, true, mib, 11, {0, 10, 9, 8, 7, 6, 1}},
        {"smaller than one chunk: one request", {100, etag, ""}, 16, 16 * mib, true, mib, 1, {0}},
        {"empty: no request", {0, etag, ""}, 16, 16 * mib, true, mib, 0, {}},
        {"one stream", {40 * mib, etag, ""}, 1, 16 * mib, true, 16 * mib, 3, {0, 2, 1}},
        {"no size listed", {std::nullopt, etag, ""}, 16, 16 * mib, false, 0, 0, {}},
        {"no ETag listed", {200 * mib, "", ""}, 16, 16 * mib, false, 0, 0, {}},
        {"more chunks than a download may have", {UINT64_MAX, etag, ""}, 16, mib, false, 0, 0, {}},
    };
    for (const auto& c : cases) {
        auto planned = plan_from_listing(c.listed, c.streams, c.largest);
        ASSERT_EQ(planned.has_value(), c.planned) << c.what;
        if (!planned)
            continue;
        download_state& state = *planned;
        EXPECT_EQ(state.size, *c.listed.size) << c.what;
        EXPECT_EQ(state.etag, etag) << c.what;  // every request's If-Match
        EXPECT_EQ(state.content_md5, c.listed.content_md5) << c.what;
        EXPECT_EQ(state.chunk_size, c.chunk) << c.what;
        EXPECT_EQ(state.first_chunk, c.chunk) << c.what;
        EXPECT_EQ(state.chunk_done, std::vector<uint64_t>(c.chunks, 0)) << c.what;
        chunk_schedule schedule(state, c.largest);
        EXPECT_TRUE(schedule.planned()) << c.what;
        std::vector<size_t> asked = drain(schedule);
        EXPECT_EQ(asked.size(), c.chunks) << c.what << ": every chunk at once";
        asked.resize(std::min(asked.size(), c.first_asked.size()));
        EXPECT_EQ(asked, c.first_asked) << c.what;
    }
}

TEST(ChunkSchedule, AKeptDownloadGoesOnOnlyForTheListedVersion)
{
    download_state kept;
    kept.plan(100, 10);
    kept.etag = "\"0x8DC1\"";
    kept.chunk_done = {10, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    struct kept_case {
        const char* what;
        download_state kept;
        listed_blob_t listed;
        bool goes_on;
    };
    const kept_case cases[] = {
        {"the same ETag and size", kept, {100, "\"0x8DC1\"", ""}, true},
        {"another ETag", kept, {100, "\"0x8DC2\"", ""}, false},
        {"another size", kept, {101, "\"0x8DC1\"", ""}, false},
        {"a listing without an ETag: the answers decide", kept, {100, "", ""}, true},
        {"a listing without a size: the answers decide", kept, {std::nullopt, "\"0x8DC2\"", ""}, true},
        {"nothing kept", download_state{}, {100, "\"0x8DC2\"", ""}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept_download_fits(c.kept, c.listed), c.goes_on) << c.what;
}
