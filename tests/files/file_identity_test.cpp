#include "files/file_identity.h"

#include "files/file_descriptor.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

file_descriptor open_plain(const fs::path& path)
{
    return file_descriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::optional<file_identity> identity_at(const fs::path& path)
{
    const file_descriptor fd = open_plain(path);
    return identity_of(fd.get());
}

// Sets the file's modification time back to `time`, as `touch -d` would.
void set_modified(const fs::path& path, int64_t time_ns)
{
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(time_ns / 1000000000), static_cast<long>(time_ns % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(FileIdentity, MovesWithEveryChangeAWriterCanMake)
{
    scoped_temp_dir dir;
    const fs::path file = dir.path() / "archive.zip";
    write_file(file, "the archive's bytes");
    const auto first = identity_at(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 19u);
    EXPECT_EQ(identity_at(file), first);  // looking changes nothing

    struct change_case {
        const char* what;
        std::function<void()> change;
    };
    const change_case changes[] = {
        {"other bytes of the same size, the time set back",
         [&] {
             const auto before = identity_at(file);
             write_file(file, "THE ARCHIVE'S BYTES");
             set_modified(file, before->modified_ns);
         }},
        {"another file renamed over it",
         [&] {
             write_file(dir.path() / "other", "the archive's bytes");
             fs::rename(dir.path() / "other", file);
         }},
        {"its mode changed", [&] { fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace); }},
    };
    for (const auto& c : changes) {
        const auto before = identity_at(file);
        // File times come from a clock that moves in ticks of a few milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change();
        EXPECT_NE(identity_at(file), before) << c.what;
    }
}

TEST(FileIdentity, NoneButForARegularFile)
{
    scoped_temp_dir dir;
    write_file(dir.path() / "file", "x");
    fs::create_symlink("file", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(identity_at(dir.path() / "file"));
    for (const char* other : {"link", "folder", "fifo", "missing"}) {
        EXPECT_FALSE(identity_at(dir.path() / other)) << other;
        const file_descriptor fd = open_plain(dir.path() / other);
        EXPECT_FALSE(settled_identity(fd.get())) << other;
    }
}

TEST(FileIdentity, IsSettledOnlyOnceALaterWriteWouldShow)
{
    scoped_temp_dir dir;
    const fs::path file = dir.path() / "archive.zip";
    write_file(file, "just written");
    const file_descriptor fd = open_plain(file);
    // Changed a moment ago: a write within the same tick would not show, so it waits the tick out.
    const auto settled = settled_identity(fd.get());
    ASSERT_TRUE(settled);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    EXPECT_LT(settled->changed_ns, static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
    EXPECT_EQ(settled, identity_of(fd.get()));
    write_file(file, "written again");
    EXPECT_NE(identity_of(fd.get()), settled);
}
