/*
 * Checks the record of a partly done download: which bytes belong to which chunk, how far each
 * chunk has come, and the text that carries both from one run to the next. A state is planned
 * first and given its progress afterwards, then goes through format_partial_record and
 * parse_partial_record and must come back equal. The parser also takes the older format with one
 * chunk size, and answers with no value at all when a record is damaged or belongs to another
 * package, so that a caller never gets half a state.
 */
#include "repository/download/download_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Chunks of 4, 4 and 2 bytes: the first whole, the second with one byte, the third untouched. The
// progress is set after plan, which starts it afresh. The ETag has quotes and a space in it, so a
// round trip works only if the record escapes them.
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
    // The second name has a newline, which would otherwise end the record's line early, and a
    // percent sign followed by digits, which would be taken for an escape if it were not escaped
    // itself.
    for (const std::string name : {"cvn-sdk-deb-amd64.zip", "dir/odd name\n%41.zip"}) {
        const auto parsed = parse_partial_record(format_partial_record(name, sample_state()), name);
        ASSERT_TRUE(parsed.has_value()) << name;
        const download_state expected = sample_state();
        EXPECT_TRUE(parsed->known);
        EXPECT_EQ(parsed->size, expected.size);
        EXPECT_EQ(parsed->etag, expected.etag);
        EXPECT_EQ(parsed->content_md5, expected.content_md5);
        EXPECT_EQ(parsed->chunk_starts, expected.chunk_starts);
        EXPECT_EQ(parsed->chunk_done, expected.chunk_done);
    }
}

TEST(PartialRecord, AnythingElseIsNoRecord)
{
    const std::string good = format_partial_record("p.zip", sample_state());
    // Changes the first match in a good record, so that a case differs from it in one respect. If
    // the text to replace is not there, find gives npos and replace throws, so a case that no
    // longer matches the format cannot pass unnoticed.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The format before chunks of more than one length, still read.
    const std::string uniform = "velkin partial download 2\nname p.zip\nsize 10\netag %220x8DC%201%22\nmd5 \n"
                                "chunk 4\nfirst 4\ndone 4 1 0\n";
    const auto uniform_replaced = [&](const std::string& from, const std::string& to) {
        std::string text = uniform;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The older record must be accepted as it stands; otherwise the refusals of its altered copies
    // below would prove nothing.
    const auto kept = parse_partial_record(uniform, "p.zip");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->chunk_starts, sample_state().chunk_starts);
    EXPECT_EQ(kept->chunk_done, sample_state().chunk_done);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"another format version", replaced("download 3", "download 1")},
        {"another package", replaced("name p.zip", "name q.zip")},
        {"a chunk count that does not fit the size", replaced("done 4 1 0", "done 4 1")},
        {"a chunk past its length", replaced("done 4 1 0", "done 4 1 3")},
        {"more chunks than the size has", replaced("done 4 1 0", "done 4 1 0 0")},
        {"lengths short of the size", replaced("chunks 4*2 2", "chunks 4*2 1")},
        {"lengths past the size", replaced("chunks 4*2 2", "chunks 4*2 3")},
        {"a length of 0", replaced("chunks 4*2 2", "chunks 4*2 0 2")},
        {"a count of 0", replaced("chunks 4*2 2", "chunks 4*2 5*0 2")},
        {"a length that is no number", replaced("chunks 4*2 2", "chunks 4*2 two")},
        {"a count that is no number", replaced("chunks 4*2 2", "chunks 4*two 2")},
        {"no chunks", replaced("chunks 4*2 2\n", "")},
        {"a size that is no number", replaced("size 10", "size ten")},
        {"no ETag", replaced("etag %220x8DC%201%22", "etag ")},
        {"a broken escape", replaced("etag %220x8DC%201%22", "etag %2")},
        {"cut short", good.substr(0, good.size() - 8)},
        {"more after the last line", good + "extra\n"},
        {"fields out of order", replaced("size 10\n", "") + "size 10\n"},
        {"a word after the chunks", replaced("done 4 1 0", "done 4 1 0 x")},
        {"a word among the chunks", replaced("done 4 1 0", "done 4 x 0")},
        {"the older format with the newer chunks", uniform_replaced("chunk 4\nfirst 4", "chunks 4*2 2")},
        {"the older format: a chunk size of 0", uniform_replaced("chunk 4", "chunk 0")},
        {"the older format: a first chunk of 0", uniform_replaced("first 4", "first 0")},
        {"the older format: no first chunk", uniform_replaced("first 4\n", "")},
        // Sizes that would cost unbounded memory, claimed by a spoiled record.
        {"a size of 2^64 - 1 in chunks of 2",
         "velkin partial download 2\nname p.zip\nsize 18446744073709551615\netag x\nmd5 \nchunk 2\nfirst 2\ndone 1 2\n"},
        {"more chunks than a download may have",
         "velkin partial download 3\nname p.zip\nsize 1048577\netag x\nmd5 \nchunks 1*1048577\ndone 0\n"},
        {"a count past 2^64", replaced("chunks 4*2 2", "chunks 4*18446744073709551615 4*2 2")},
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
    // The first and the last byte of a chunk are both looked up, as an error of one at a border
    // would put one of them in the neighbouring chunk.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(state.chunk_start(i), chunks[i].first) << i;
        EXPECT_EQ(state.chunk_length(i), chunks[i].second) << i;
        EXPECT_EQ(state.chunk_of(chunks[i].first), i) << i;
        EXPECT_EQ(state.chunk_of(chunks[i].first + chunks[i].second - 1), i) << i;
    }
    // Chunks 0 and 1 are whole and chunk 2 has one byte, so the bytes run without a gap up to 8 +
    // 3 + 1 = 12.
    state.chunk_done = {8, 3, 1, 0, 0};
    EXPECT_EQ(state.available_from(0), 12u);
    EXPECT_EQ(download_state::count_chunks(5, 3, 8), 1u);
    EXPECT_EQ(download_state::count_chunks(0, 3, 8), 0u);
    // The copy gets an ETag because the parser refuses a record without one.
    const auto parsed = parse_partial_record(format_partial_record("p.zip", [&] {
        download_state kept = state;
        kept.etag = "e";
        return kept;
    }()), "p.zip");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->chunk_length(0), 8u);
    EXPECT_EQ(parsed->chunk_starts, state.chunk_starts);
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
    // Planning again drops the earlier progress. With no chunks left there is nothing missing, so
    // an empty blob counts as complete from the start.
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
    // Chunk 1 has one byte, at offset 4, so a reader from 0, 3 or 4 gets as far as 5. From 5 or 8
    // nothing is there and the answer is the offset itself, as it is at the blob's end.
    const gap_case cases[] = {{0, 5}, {3, 5}, {4, 5}, {5, 5}, {8, 8}, {10, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(state.available_from(c.from), c.available) << c.from;
    // The end of the furthest byte written, gaps or not: with only the last chunk landed it is 10,
    // although nothing can be read from 0.
    EXPECT_EQ(state.written_end(), 5u);
    state.chunk_done = {0, 0, 2};
    EXPECT_EQ(state.written_end(), 10u);
    EXPECT_EQ(state.available_from(0), 0u);
    EXPECT_EQ(state.available_from(8), 10u);
    state.chunk_done = {4, 4, 2};
    EXPECT_EQ(state.available_from(0), 10u);
    EXPECT_EQ(download_state{}.available_from(0), 0u);
}

TEST(DownloadState, PlansChunksOfManyLengths)
{
    download_state state;
    ASSERT_TRUE(state.plan_lengths(21, {1, 2, 3, 6, 6, 2, 1}));
    const std::pair<uint64_t, uint64_t> chunks[] = {{0, 1}, {1, 2}, {3, 3}, {6, 6}, {12, 6}, {18, 2}, {20, 1}};
    ASSERT_EQ(state.chunk_done.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(state.chunk_start(i), chunks[i].first) << i;
        EXPECT_EQ(state.chunk_length(i), chunks[i].second) << i;
        EXPECT_EQ(state.chunk_of(chunks[i].first), i) << i;
        EXPECT_EQ(state.chunk_of(chunks[i].first + chunks[i].second - 1), i) << i;
    }
    // The fifth chunk starts at 12 and has 2 of its 6 bytes, so a reader from 0 stops at 14. The
    // two whole chunks behind it are reached only from 18, and run to 21.
    state.chunk_done = {1, 2, 3, 6, 2, 2, 1};
    EXPECT_EQ(state.available_from(0), 14u);
    EXPECT_EQ(state.available_from(18), 21u);
    state.etag = "e";
    const std::string text = format_partial_record("p.zip", state);
    // Equal neighbours are folded into length*count and a single length stands alone, so the two
    // sixes become 6*2.
    EXPECT_NE(text.find("\nchunks 1 2 3 6*2 2 1\n"), std::string::npos) << text;
    const auto parsed = parse_partial_record(text, "p.zip");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->chunk_starts, state.chunk_starts);
    EXPECT_EQ(parsed->chunk_done, state.chunk_done);

    const std::pair<const char*, std::vector<uint64_t>> refused[] = {
        {"short of the size", {1, 2}}, {"past the size", {20, 2}}, {"a length of 0", {21, 0}}, {"none", {}}};
    for (const auto& [what, lengths] : refused) {
        // A copy of a state that is already planned, so that a refusal which had changed part of
        // it would show in the starts.
        download_state other = state;
        EXPECT_FALSE(other.plan_lengths(21, lengths)) << what;
        EXPECT_EQ(other.chunk_starts, state.chunk_starts) << what << ": nothing planned";
    }
    download_state empty;
    // No lengths are right for a size of 0 and refused for 21: the rule is that they add up to the
    // size, with none of them 0.
    EXPECT_TRUE(empty.plan_lengths(0, {}));
    EXPECT_TRUE(empty.complete());
    EXPECT_TRUE(parse_partial_record(format_partial_record("p.zip", [&] {
        download_state kept = empty;
        kept.etag = "e";
        return kept;
    }()), "p.zip").has_value());
}
