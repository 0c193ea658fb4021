#include "repository/download/partial_download.h"

#include "support/checks.h"
#include "support/scoped.h"

#include "files/file_descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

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

namespace {

// Another process's write: other bytes of the same size, the modification
// time set back as it was when `set_back`.
void rewrite_in_place(const fs::path& file, bool set_back)
{
    const file_descriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    struct stat before {};
    ASSERT_EQ(::fstat(fd.get(), &before), 0);
    ASSERT_EQ(::pwrite(fd.get(), "THE", 3, 0), 3);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (set_back) {
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
}

std::optional<file_identity> identity_at(const fs::path& file)
{
    const file_descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return identity_of(fd.get());
}

}  // namespace

// The identity a commit gives vouches for the bytes as they were once all
// written, before the last of them were hashed.
TEST_F(PartialDownload, CommitGivesAnIdentityOnlyForTheBytesAsWritten)
{
    const fs::path archive = dir.path() / "corvane" / "p.zip";
    fs::create_directories(archive.parent_path());
    struct commit_case {
        const char* what;
        bool marked;
        std::function<void(const fs::path& part)> after_hashing;  // before the move
        bool vouched;
    };
    const commit_case cases[] = {
        {"nothing written since", true, [](const fs::path&) {}, true},
        {"never marked written", false, [](const fs::path&) {}, false},
        {"written to by another process, its time set back", true,
         [](const fs::path& part) { rewrite_in_place(part, true); }, false},
        {"its time set back alone",
         true,
         [](const fs::path& part) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, part.c_str(), times, 0), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        std::optional<file_identity> vouched;
        {
            partial_download partial(folder, "p.zip");
            ASSERT_TRUE(partial.write_at("the package", 11, 0));
            partial.state() = sample_partial_state();
            if (c.marked)
                partial.mark_written();
            c.after_hashing(partial.part_path());
            vouched = partial.commit_to(archive);
        }
        EXPECT_EQ(vouched.has_value(), c.vouched) << c.what;
        if (vouched) {
            EXPECT_EQ(vouched, identity_at(archive)) << c.what;
        }
        EXPECT_FALSE(fs::exists(folder)) << c.what;
    }
}

// A process watching the folder rewrites the archive the moment it lands,
// and may set its modification time back: whenever its write comes, the
// commit vouches for no identity the rewritten file has. Its open waits for
// the lease the commit holds across the move and its look at the file, and
// breaks it. (On a machine of two cores such a watcher won the race between
// the move and that look 5 to 8 times in 10 without the lease.)
TEST_F(PartialDownload, AnArchiveRewrittenAsItLandsIsNeverVouchedFor)
{
    const struct {
        const char* what;
        bool set_back;
    } cases[] = {
        {"its time as the write left it", false},
        {"its time set back", true},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 10; ++round) {
            const fs::path corvane = dir.path() / "corvane", archive = corvane / "p.zip";
            fs::remove_all(corvane);
            fs::create_directories(corvane);
            const file_descriptor watch(::inotify_init1(IN_CLOEXEC));
            ASSERT_GE(watch.get(), 0);
            ASSERT_GE(::inotify_add_watch(watch.get(), corvane.c_str(), IN_MOVED_TO), 0);
            std::thread watcher([&] {
                struct pollfd ready {watch.get(), POLLIN, 0};
                // Bounded only so that a broken commit cannot hang the test.
                if (::poll(&ready, 1, 60000) == 1)
                    rewrite_in_place(archive, c.set_back);
            });
            std::optional<file_identity> vouched;
            {
                partial_download partial(folder, "p.zip");
                EXPECT_TRUE(partial.write_at("the package", 11, 0));
                partial.state() = sample_partial_state();
                partial.mark_written();
                vouched = partial.commit_to(archive);
            }
            watcher.join();
            EXPECT_EQ(read_file(archive), "THE package") << c.what;
            const auto now = identity_at(archive);
            ASSERT_TRUE(now);
            EXPECT_NE(vouched, now) << c.what << ", round " << round;
        }
    }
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
