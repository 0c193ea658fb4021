#include "workflow/partial.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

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
        {"another format version", replaced("download 1", "download 2")},
        {"another package", replaced("name p.zip", "name q.zip")},
        {"a chunk count that does not fit the size", replaced("done 4 1 0", "done 4 1")},
        {"a chunk past its length", replaced("done 4 1 0", "done 4 1 3")},
        {"more chunks than the size has", replaced("done 4 1 0", "done 4 1 0 0")},
        {"a chunk size of 0", replaced("chunk 4", "chunk 0")},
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
         "velkin partial download 1\nname p.zip\nsize 18446744073709551615\netag x\nmd5 \nchunk 2\ndone 1 2\n"},
        {"more chunks than a download may have", replaced("size 10", "size 4398046511104")},
    };
    for (const auto& [what, text] : cases)
        EXPECT_FALSE(parse_partial_record(text, "p.zip").has_value()) << what;
}

class PartialDownload : public testing::Test {
protected:
    scoped_temp_dir dir;
    fs::path folder = dir.path() / ".velkin-partial";

    void leave_partial(const std::string& name, const download_state& state, const std::string& bytes)
    {
        partial_download partial(folder, name);
        write_file(partial.part_path(), bytes);
        partial.state() = state;
        partial.save();
    }
};

TEST_F(PartialDownload, KeepsWhatIsWorthResumingAndNothingElse)
{
    leave_partial("p.zip", sample_state(), "0123456789");
    EXPECT_EQ(tree_of(folder).size(), 2u);  // the bytes and the record; no lock left
    {
        partial_download again(folder, "p.zip");
        EXPECT_TRUE(again.state().known);
        EXPECT_EQ(again.state().chunk_done, sample_state().chunk_done);
        EXPECT_EQ(read_file(again.part_path()), "0123456789");
        again.state() = download_state{};  // found worthless
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PartialDownload, ForgetsARecordWhoseBytesAreGone)
{
    leave_partial("p.zip", sample_state(), "0123");  // the record says bytes up to 5 are there
    partial_download again(folder, "p.zip");
    EXPECT_FALSE(again.state().known);
}

TEST_F(PartialDownload, CommitMovesTheFileAndLeavesNoTrace)
{
    fs::create_directories(dir.path() / "corvane");
    {
        partial_download partial(folder, "p.zip");
        write_file(partial.part_path(), "the package");
        partial.state() = sample_state();
        partial.save();
        partial.commit_to(dir.path() / "corvane" / "p.zip");
    }
    EXPECT_EQ(read_file(dir.path() / "corvane" / "p.zip"), "the package");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PartialDownload, OneRunAtATimePerPackage)
{
    partial_download first(folder, "p.zip");
    EXPECT_EQ(failure_of([&] { partial_download second(folder, "p.zip"); }), "Another velkin run is downloading p.zip");
    partial_download other(folder, "q.zip");  // another package is free
    EXPECT_NE(other.part_path(), first.part_path());
}

TEST_F(PartialDownload, SaysWhyTheFolderCannotBeUsedAndNeverRemovesALink)
{
    write_file(folder, "a file in the way");
    EXPECT_EQ(failure_of([&] { partial_download blocked(folder, "p.zip"); }),
              "Cannot keep partial downloads in " + folder.string() + ": Not a directory");
    fs::remove(folder);

    // A folder that leads elsewhere stays a link when nothing is kept.
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", folder);
    { partial_download linked(folder, "p.zip"); }
    EXPECT_TRUE(fs::is_symlink(folder));
}
