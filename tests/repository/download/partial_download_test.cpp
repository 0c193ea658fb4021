#include "repository/download/partial_download.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Ten bytes in chunks of four: the first whole, one byte of the second.
download_state sample_partial_state()
{
    download_state state;
    state.plan(10, 4);
    state.etag = "\"0x8DC 1\"";
    state.chunk_done = {4, 1, 0};
    return state;
}

}  // namespace

class PartialDownload : public testing::Test {
protected:
    scoped_temp_dir dir;
    fs::path folder = dir.path() / ".velkin-partial";

    void leave_partial(const std::string& name, const download_state& state, const std::string& bytes)
    {
        partial_download partial(folder, name);
        write_file(partial.part_path(), bytes);
        partial.state() = state;
        partial.checkpoint(true);
    }
};

TEST_F(PartialDownload, KeepsWhatIsWorthResumingAndNothingElse)
{
    leave_partial("p.zip", sample_partial_state(), "0123456789");
    EXPECT_EQ(tree_of(folder).size(), 2u);  // the bytes and the record; no lock left
    {
        partial_download again(folder, "p.zip");
        EXPECT_TRUE(again.state().known);
        EXPECT_EQ(again.state().chunk_done, sample_partial_state().chunk_done);
        EXPECT_EQ(read_file(again.part_path()), "0123456789");
        again.state() = download_state{};  // found worthless
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PartialDownload, ForgetsARecordWhoseBytesAreGone)
{
    leave_partial("p.zip", sample_partial_state(), "0123");  // the record says bytes up to 5 are there
    partial_download again(folder, "p.zip");
    EXPECT_FALSE(again.state().known);
}

TEST_F(PartialDownload, CommitMovesTheFileAndLeavesNoTrace)
{
    fs::create_directories(dir.path() / "corvane");
    {
        partial_download partial(folder, "p.zip");
        write_file(partial.part_path(), "the package");
        partial.state() = sample_partial_state();
        partial.checkpoint(true);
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

TEST_F(PartialDownload, NeverWritesThroughALinkLeftInTheFolder)
{
    fs::path part;
    {
        partial_download probe(folder, "p.zip");
        part = probe.part_path();
    }
    const fs::path record = fs::path(part).replace_extension(".state");
    const std::pair<const char*, fs::path> cases[] = {
        {"the bytes", part},
        {"the record", record},
        {"the record's temporary", fs::path(record.string() + ".new")},
        {"the lock", fs::path(part).replace_extension(".lock")},
    };
    for (const auto& [what, linked] : cases) {
        const fs::path outside = dir.path() / "precious";
        write_file(outside, "precious");
        leave_partial("p.zip", sample_partial_state(), "0123456789");
        fs::remove(linked);
        fs::create_symlink(outside, linked);
        {
            partial_download again(folder, "p.zip");
            if (linked == part) {
                EXPECT_FALSE(again.state().known) << what;  // whatever the link led to is no download of ours
            }
            ASSERT_TRUE(again.write_at("new bytes", 9, 0)) << what;
            again.state() = sample_partial_state();
            again.checkpoint(true);
        }
        EXPECT_EQ(read_file(outside), "precious") << what;
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << what << ": " << entry.path();
        fs::remove_all(folder);
    }
}

TEST_F(PartialDownload, WhatARunLeftIsDiscardedUnlessALiveRunHoldsIt)
{
    // Nothing left: nothing made either.
    discard_partial_download(folder, "p.zip");
    EXPECT_FALSE(fs::exists(folder));

    leave_partial("p.zip", sample_partial_state(), "0123456789");
    leave_partial("other.zip", sample_partial_state(), "0123456789");
    {
        partial_download live(folder, "other.zip");
        discard_partial_download(folder, "p.zip");
        discard_partial_download(folder, "other.zip");  // held: kept
        EXPECT_EQ(live.state().etag, sample_partial_state().etag);
    }
    // Only the other package's entry stays.
    partial_download other(folder, "other.zip");
    EXPECT_TRUE(other.state().known);
    partial_download again(folder, "p.zip");
    EXPECT_FALSE(again.state().known);
}
