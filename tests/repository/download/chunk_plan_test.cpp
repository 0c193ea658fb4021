/*
 * Checks how a blob is cut into chunks and in which order those chunks are asked for. A listing's
 * size, ETag and MD5 go into plan_from_listing, which gives a download_state with the chunk starts
 * and the progress; a chunk_schedule built on that state then hands out the ranges.
 * planned_chunk_size serves the other way in, where the first request goes out before the size is
 * known, and kept_download_fits tells whether earlier progress may be used. No network is
 * involved: schedules are drained without finishing a request, and time is simulated in ticks.
 */
#include "repository/download/chunk_plan.h"

#include "repository/download/chunk_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(ChunkPlan, KeepsEveryStreamBusyWithinBounds)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    struct size_case {
        const char* what;
        uint64_t size;
        int streams;
        uint64_t largest;
        uint64_t chunk;
    };
    // The first chunk takes 16 MiB and the other streams share the rest, rounded up to whole 64
    // KiB. For 200 MiB over 16 streams that is 184 MiB / 15, about 12561 KiB, so 197 * 64 = 12608
    // KiB. For 20 MiB the share of 4 MiB / 15 is raised to 1 MiB, but a largest size below 1 MiB
    // wins over that floor.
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
        // The count is bounded by the streams only where the size came from the division. A chunk
        // held at either limit may need more requests: 1 GiB in chunks of 16 MiB takes 64 of them
        // for 16 streams.
        if (c.size > 16 * mib && c.streams > 1 && chunk < c.largest && chunk > mib) {
            EXPECT_LE(download_state::count_chunks(c.size, chunk, 16 * mib), static_cast<uint64_t>(c.streams)) << c.what;
        }
    }
}

TEST(ChunkPlan, PlansFillWholeWavesOfTheStreams)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    constexpr uint64_t largest = 16 * mib;
    struct wave_case {
        const char* what;
        uint64_t size;
        int streams;
        uint64_t waves;  // full rounds of `streams` requests
    };
    // The waves are the number of largest chunks over the streams, rounded up. 441000000 bytes
    // need 27 chunks of 16 MiB, hence two waves, cut as 32 smaller chunks: 441000000 / 32 =
    // 13781250, rounded up to 211 * 64 KiB = 13828096 bytes, which leaves 12329024 for the last
    // one.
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
        const uint64_t chunk = planned->chunk_length(0);
        EXPECT_LE(chunk, largest) << c.what;
        EXPECT_EQ(chunk % (64 * 1024), 0u) << c.what;
        for (size_t i = 0; i + 1 < chunks; ++i)
            EXPECT_EQ(planned->chunk_length(i), chunk) << c.what << ": chunk " << i;
        // The last chunk is never much smaller than the others: the last wave ends with the rest.
        EXPECT_GE(planned->chunk_length(chunks - 1), chunk / 2) << c.what << ": last chunk";
        // Equal lengths alone do not show that the last chunk stops exactly at the blob's end; the
        // sum does.
        uint64_t sum = 0;
        for (size_t i = 0; i < chunks; ++i)
            sum += planned->chunk_length(i);
        EXPECT_EQ(sum, c.size) << c.what;

        // Without the listing's facts the first request asks for the largest
        // chunk alone, and the rest fill the waves it begins.
        if (c.size > largest && c.streams > 1) {
            // The first chunk is already out when this size is chosen, so it counts as part of the
            // first wave. For 200 MiB that makes 1 + 15 = 16 chunks, the 15 being 184 MiB in
            // pieces of 12608 KiB.
            const uint64_t rest = planned_chunk_size(c.size, largest, c.streams, largest);
            EXPECT_EQ(download_state::count_chunks(c.size, rest, largest) % static_cast<uint64_t>(c.streams), 0u)
                << c.what << ": chunks after the first one's answer";
        }
    }
}

TEST(ChunkPlan, PlansEveryChunkFromTheListing)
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
    // Chunk 0 goes first, then the chunks of the blob's last 4 MiB from the end backwards, then
    // the others forwards. With 10 MiB + 1 byte in chunks of 1 MiB, those 4 MiB begin at 6 MiB +
    // 1, inside chunk 6, so 10 down to 6 come before 1. A size of UINT64_MAX would take 2^44
    // chunks of 1 MiB and gets no plan.
    const listing_case cases[] = {
        {"200 MiB over 16 streams: one chunk each", {200 * mib, etag, ""}, 16, 16 * mib, true, 12800 * 1024, 16,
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
        for (size_t i = 0; i + 1 < c.chunks; ++i)
            EXPECT_EQ(state.chunk_length(i), c.chunk) << c.what << ": chunk " << i;
        EXPECT_EQ(state.chunk_done, std::vector<uint64_t>(c.chunks, 0)) << c.what;
        chunk_schedule schedule(state, c.largest);
        EXPECT_TRUE(schedule.planned()) << c.what;
        std::vector<size_t> asked;
        // Nothing is finished in this loop, so a chunk once handed out stays in flight and does
        // not come again. With the size known from the listing, the others need not wait for chunk
        // 0's answer.
        while (auto request = schedule.next())
            asked.push_back(request->chunk);
        EXPECT_EQ(asked.size(), c.chunks) << c.what << ": every chunk at once";
        // The expected list may be just the start of the order, as with 4 of the 64 chunks of 1
        // GiB. Taking the smaller size keeps resize from padding a short result with zeros, which
        // would read as chunk 0.
        asked.resize(std::min(asked.size(), c.first_asked.size()));
        EXPECT_EQ(asked, c.first_asked) << c.what;
    }
}

TEST(ChunkPlan, AKeptDownloadGoesOnOnlyForTheListedVersion)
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
    // A missing size lets even a different ETag pass here, since the server's answers settle it
    // later. A state with nothing in it has no bytes of another version to mix in, so it fits
    // whatever is listed.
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

namespace {

// Where the blob's bytes stand when its last byte lands, every stream at one
// rate (a byte per tick) and taking the schedule's next range as it frees:
// the bytes landed past the gap-free prefix, which a reader of the bytes in
// order (the whole-blob MD5) has still to take up then.
uint64_t behind_at_the_end(download_state state, int streams)
{
    chunk_schedule schedule(state, 1);
    std::vector<uint64_t> free_at(static_cast<size_t>(streams), 0);
    std::vector<uint64_t> starts(state.chunk_done.size(), 0);
    uint64_t end = 0;
    while (auto request = schedule.next()) {
        // The stream that frees first takes the next range, which starts at the tick where its
        // previous one ended.
        const auto stream = std::min_element(free_at.begin(), free_at.end());
        starts[request->chunk] = *stream;
        *stream += request->last - request->first + 1;
        end = std::max(end, *stream);
    }
    uint64_t landed = 0, prefix = 0;
    bool gap = false;
    for (size_t i = 0; i < starts.size(); ++i) {
        // Counted at end - 1, because at end itself every chunk would be whole and nothing would
        // be behind. The inner min keeps the unsigned subtraction from wrapping. Two chunks of 4
        // bytes begun together on two streams have 3 bytes each by then: 6 landed, a prefix of 3,
        // so 3 behind.
        const uint64_t bytes = std::min(state.chunk_length(i), end - 1 - std::min(end - 1, starts[i]));
        landed += bytes;
        if (!gap)
            prefix += bytes;
        // Set after the prefix has grown, so that the bytes of the first unfinished chunk still
        // count: they follow on without a gap, and only what lies in later chunks is behind.
        gap = gap || bytes < state.chunk_length(i);
    }
    return landed - prefix;
}

}  // namespace

TEST(ChunkPlan, StaggersTheChunksWhereTheMD5TakesTheBytesInOrder)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    const std::string etag = "\"0x8DC1\"";
    struct stagger_case {
        const char* what;
        uint64_t size;
        int streams;
        uint64_t largest;
        bool staggered;
    };
    // With 16 streams, lengths of 1 to 16 steps and down again make 2 * 136 = 272 steps. 68 MiB /
    // 272 is exactly 256 KiB, while 60 MiB gives about 226 KiB and is not staggered. A largest
    // chunk of 1 MiB allows steps of 64 KiB at most, as the 16th is 16 steps long.
    const stagger_case cases[] = {
        {"the /usr/lib package over 16 streams", 441000000, 16, 16 * mib, true},
        {"200 MiB: within one wave of the largest chunks", 200 * mib, 16, 16 * mib, true},
        {"1 GiB", 1024 * mib, 16, 16 * mib, true},
        {"4 GiB over 8 streams", 4096 * mib, 8, 16 * mib, true},
        {"300 MiB over 4 streams", 300 * mib, 4, 16 * mib, true},
        {"68 MiB: steps of 256 KiB", 68 * mib, 16, 16 * mib, true},
        {"small: steps under 256 KiB", 60 * mib, 16, 16 * mib, false},
        {"one stream", 400 * mib, 1, 16 * mib, false},
        {"largest chunks of 1 MiB: steps under 256 KiB", 400 * mib, 16, mib, false},
    };
    for (const auto& c : cases) {
        const auto staggered = plan_from_listing({c.size, etag, "XrY7u+Ae7tCTyyK7j1rNww=="}, c.streams, c.largest);
        const auto waves = plan_from_listing({c.size, etag, ""}, c.streams, c.largest);
        ASSERT_TRUE(staggered && waves) << c.what;
        const std::vector<uint64_t> lengths = staggered_lengths(c.size, c.streams, c.largest);
        ASSERT_EQ(!lengths.empty(), c.staggered) << c.what;
        // Without a stagger the plan falls back to the equal chunks, so the two listings must be
        // cut at the same places.
        if (!c.staggered) {
            EXPECT_EQ(staggered->chunk_starts, waves->chunk_starts) << c.what;
            continue;
        }
        ASSERT_EQ(staggered->chunk_done.size(), lengths.size()) << c.what;
        uint64_t sum = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(staggered->chunk_length(i), lengths[i]) << c.what << ": chunk " << i;
            EXPECT_GT(lengths[i], 0u) << c.what;
            EXPECT_LE(lengths[i], c.largest) << c.what << ": chunk " << i;
            sum += lengths[i];
        }
        EXPECT_EQ(sum, c.size) << c.what;
        // Up a step per stream, then down again.
        EXPECT_EQ(lengths[1], 2 * lengths[0]) << c.what;
        EXPECT_EQ(lengths[static_cast<size_t>(c.streams) - 1], static_cast<uint64_t>(c.streams) * lengths[0]) << c.what;
        // What faces the in-order reader when the last byte lands: at most
        // half of what whole waves leave it, as much as a wave less a chunk.
        const uint64_t behind = behind_at_the_end(*staggered, c.streams);
        const uint64_t behind_waves = behind_at_the_end(*waves, c.streams);
        EXPECT_LE(behind, behind_waves / 2) << c.what << ": " << behind / mib << " MiB against " << behind_waves / mib;
    }
}
