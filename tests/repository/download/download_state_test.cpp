#include "repository/download/download_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

download_state sample_state()
{
    download_state state;
    state.plan(10, 4);
    state.etag = "\"0x8DC 1\"";
    state.content_md5 = "XrY7u+Ae7tCTyyK7j1rNww==";
    state.chunk_done = {4, 1, 0};
    return state;
}

}  // namespace

TEST(PartialRecord, ReadsBackWhatItWrote)
{
    for (const std::string name : {"cvn-sdk-deb-amd64.zip", "dir/odd name\n%41.zip"}) {
        const auto parsed = parse_partial_record(format_partial_record(name, sample_state()), name);
        ASSERT_TRUE(parsed.has_value()) << name;
        const download_state expected = sample_state();
        EXPECT_TRUE(parsed->known);
        EXPECT_EQ(parsed->size, expected.size);
        EXPECT_EQ(parsed->etag, expected.etag);
        EXPECT_EQ(parsed->content_md5, expected.content_md5);
        EXPECT_EQ(parsed->chunk_size, expected.chunk_size);
        EXPECT_EQ(parsed->chunk_done, expected.chunk_done);
    }
}

TEST(PartialRecord, AnythingElseIsNoRecord)
{
    const std::string good = format_partial_record("p.zip", sample_state());
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"another format version", replaced("download 2", "download 1")},
        {"another package", replaced("name p.zip", "name q.zip")},
        {"a chunk count that does not fit the size", replaced("done 4 1 0", "done 4 1")},
        {"a chunk past its length", replaced("done 4 1 0", "done 4 1 3")},
        {"more chunks than the size has", replaced("done 4 1 0", "done 4 1 0 0")},
        {"a chunk size of 0", replaced("chunk 4", "chunk 0")},
        {"a first chunk of 0", replaced("first 4", "first 0")},
        {"no first chunk", replaced("first 4\n", "")},
        {"a size that is no number", replaced("size 10", "size ten")},
        {"no ETag", replaced("etag %220x8DC%201%22", "etag ")},
        {"a broken escape", replaced("etag %220x8DC%201%22", "etag %2")},
        {"cut short", good.substr(0, good.size() - 8)},
        {"more after the last line", good + "extra\n"},
        {"fields out of order", replaced("size 10\n", "") + "size 10\n"},
        {"a word after the chunks", replaced("done 4 1 0", "done 4 1 0 x")},
        {"a word among the chunks", replaced("done 4 1 0", "done 4 x 0")},
        // Sizes that would cost unbounded memory, claimed by a spoiled record.
        {"a size of 2^64 - 1 in chunks of 2",
         "velkin partial download 2\nname p.zip\nsize 18446744073709551615\netag x\nmd5 \nchunk 2\nfirst 2\ndone 1 2\n"},
        {"more chunks than a download may have", replaced("size 10", "size 4398046511104")},
    };
    for (const auto& [what, text] : cases)
        EXPECT_FALSE(parse_partial_record(text, "p.zip").has_value()) << what;
}


TEST(DownloadState, PlansAFirstChunkOfItsOwnSize)
{
    download_state state;
    state.plan(20, 3, 8);  // 8, then 3 3 3 3, then 0: 8 + 12 = 20
    EXPECT_EQ(state.chunk_done.size(), 5u);
    const std::pair<uint64_t, uint64_t> chunks[] = {{0, 8}, {8, 3}, {11, 3}, {14, 3}, {17, 3}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(state.chunk_start(i), chunks[i].first) << i;
        EXPECT_EQ(state.chunk_length(i), chunks[i].second) << i;
        EXPECT_EQ(state.chunk_of(chunks[i].first), i) << i;
        EXPECT_EQ(state.chunk_of(chunks[i].first + chunks[i].second - 1), i) << i;
    }
    state.chunk_done = {8, 3, 1, 0, 0};
    EXPECT_EQ(state.available_from(0), 12u);
    EXPECT_EQ(download_state::count_chunks(5, 3, 8), 1u);
    EXPECT_EQ(download_state::count_chunks(0, 3, 8), 0u);
    const auto parsed = parse_partial_record(format_partial_record("p.zip", [&] {
        download_state kept = state;
        kept.etag = "e";
        return kept;
    }()), "p.zip");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first_chunk, 8u);
    EXPECT_EQ(parsed->chunk_done, state.chunk_done);
}

TEST(DownloadState, PlansChunksWithAShortLastOne)
{
    download_state state;
    state.plan(10, 4);
    EXPECT_EQ(state.chunk_done.size(), 3u);
    EXPECT_EQ(state.chunk_length(0), 4u);
    EXPECT_EQ(state.chunk_length(2), 2u);
    EXPECT_FALSE(state.complete());
    state.chunk_done = {4, 4, 2};
    EXPECT_TRUE(state.complete());
    state.plan(0, 4);
    EXPECT_TRUE(state.chunk_done.empty());
    EXPECT_TRUE(state.complete());
}

TEST(DownloadState, TellsWhereTheBytesRunWithoutAGap)
{
    download_state state;
    state.plan(10, 4);
    state.chunk_done = {4, 1, 0};
    struct gap_case {
        uint64_t from;
        uint64_t available;
    };
    const gap_case cases[] = {{0, 5}, {3, 5}, {4, 5}, {5, 5}, {8, 8}, {10, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(state.available_from(c.from), c.available) << c.from;
    EXPECT_EQ(state.written_end(), 5u);
    state.chunk_done = {0, 0, 2};
    EXPECT_EQ(state.written_end(), 10u);
    EXPECT_EQ(state.available_from(0), 0u);
    EXPECT_EQ(state.available_from(8), 10u);
    state.chunk_done = {4, 4, 2};
    EXPECT_EQ(state.available_from(0), 10u);
    EXPECT_EQ(download_state{}.available_from(0), 0u);
}
