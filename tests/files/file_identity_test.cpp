#include "files/file_identity.h"

#include "files/file_descriptor.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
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

TEST(MovedUnchanged, OnlyTheMoveMayHaveMovedTheChangeTime)
{
    const file_identity written{2049, 77, 4096, 1000, 1100};
    const auto with = [&](const std::function<void(file_identity&)>& change) {
        file_identity landed = written;
        change(landed);
        return landed;
    };
    struct moved_case {
        const char* what;
        file_identity landed;
        bool unchanged;
    };
    const moved_case cases[] = {
        {"moved within the tick of its last change", written, true},
        {"moved later", with([](file_identity& f) { f.changed_ns = 1400; }), true},
        {"written to", with([](file_identity& f) {
             f.modified_ns = 1200;
             f.changed_ns = 1200;
         }),
         false},
        {"another size", with([](file_identity& f) { f.size = 4095; }), false},
        {"another file", with([](file_identity& f) { f.inode = 78; }), false},
        {"on another device", with([](file_identity& f) { f.device = 2050; }), false},
        {"a change time before the one written", with([](file_identity& f) { f.changed_ns = 1099; }), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(moved_unchanged(written, c.landed), c.unchanged) << c.what;
}

// Once a file's change time was looked at, the next change gets a later one
// (file systems with fine-grained times, Linux 6.13 and later): a write
// after the move whose modification time is set back still shows.
TEST(MovedUnchanged, AWriteAfterTheMoveShowsEvenWithItsTimeSetBack)
{
    scoped_temp_dir dir;
    const fs::path part = dir.path() / "p.part", archive = dir.path() / "archive.zip";
    {
        write_file(part, "probe");
        const auto first = identity_at(part);
        write_file(part, "probe");
        if (identity_at(part) == first)
            GTEST_SKIP() << "file times move in clock ticks here: a change within the tick of the move is not seen";
    }
    write_file(part, "the archive's bytes");
    const file_descriptor fd = open_plain(part);
    const auto written = settled_identity(fd.get());
    ASSERT_TRUE(written);
    fs::rename(part, archive);
    const auto landed = identity_of(fd.get());
    ASSERT_TRUE(landed);
    EXPECT_TRUE(moved_unchanged(*written, *landed));
    write_file(archive, "THE ARCHIVE'S BYTES");
    set_modified(archive, written->modified_ns);
    const auto now = identity_at(archive);
    ASSERT_TRUE(now);
    EXPECT_TRUE(moved_unchanged(*written, *now));  // as the move alone would leave it...
    EXPECT_NE(now, landed);                         // ...but not as it was once it had moved
}

TEST(IdentityAcross, OnlyAnIdentityTheFileHeldThroughTheRead)
{
    scoped_temp_dir dir;
    const fs::path file = dir.path() / "archive.zip";
    struct across_case {
        const char* what;
        std::function<void()> during;  // while it is read
        bool unchanged;
    };
    const across_case cases[] = {
        {"nothing", [] {}, true},
        {"other bytes of the same size, the time set back",
         [&] {
             const auto before = identity_at(file);
             write_file(file, "OTHER BYTES");
             set_modified(file, before->modified_ns);
         },
         false},
        {"its mode changed", [&] { fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace); }, false},
        {"another file renamed over it: its last link gone moves its change time",
         [&] {
             write_file(dir.path() / "other", "other bytes");
             fs::rename(dir.path() / "other", file);
         },
         false},
    };
    for (const auto& c : cases) {
        if (fs::exists(file))
            fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
        write_file(file, "other bytes");  // just written: its identity waits for the clock's tick
        const file_descriptor fd = open_plain(file);
        int reads = 0;
        const identity_across_read read = identity_across(fd.get(), [&] {
            ++reads;
            c.during();
        });
        EXPECT_EQ(reads, 1) << c.what;
        EXPECT_EQ(read.unchanged, c.unchanged) << c.what;
        if (c.unchanged) {
            ASSERT_TRUE(read.identity) << c.what;
            EXPECT_EQ(read.identity, identity_of(fd.get())) << c.what;
        } else {
            EXPECT_FALSE(read.identity) << c.what;
        }
    }
    // What the read throws passes through.
    const file_descriptor fd = open_plain(file);
    EXPECT_THROW(identity_across(fd.get(), [] { throw std::runtime_error("Interrupted"); }), std::runtime_error);
}

// A process that holds the file mapped and has written through the mapping
// goes on writing those pages without a fault, so without moving the times,
// until they are written back: the identity is taken once their write-back
// has begun, so the next write faults and shows.
TEST(IdentityAcross, AWriteThroughASharedMappingOfADirtyPageShows)
{
    scoped_temp_dir dir;
    struct statfs info {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &info), 0);
    if (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << dir.path() << " is on tmpfs or ramfs, which write nothing back: such a write is never seen there";
    const fs::path file = dir.path() / "archive.zip";
    write_file(file, std::string(8192, 'a'));
    const file_descriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    void* mapped = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapped);
    bytes[0] = 'b';  // the page is dirty and writable through the mapping now
    const identity_across_read read = identity_across(fd.get(), [] {});
    ASSERT_TRUE(read.identity);
    bytes[1] = 'c';
    EXPECT_NE(identity_of(fd.get()), read.identity);
    ::munmap(mapped, 8192);
}

TEST(WriteLease, BrokenByAnyOtherOpenOfTheFile)
{
    scoped_temp_dir dir;
    const fs::path path = dir.path() / "archive.zip";
    write_file(path, "bytes");
    const file_descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const struct {
        const char* what;
        std::function<void()> meanwhile;
        bool broken;
    } cases[] = {
        {"nobody opens it", [] {}, false},
        {"a look at its status", [&] { EXPECT_TRUE(fs::exists(path)); }, false},
        {"opened to be read",
         [&] {
             // A lease breaker without O_NONBLOCK waits for the release; with it, it is told so.
             EXPECT_LT(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
             EXPECT_EQ(errno, EWOULDBLOCK);
         },
         true},
        {"opened to be written",
         [&] { EXPECT_LT(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0); }, true},
        {"its descriptor duplicated", [&] { const file_descriptor same(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); },
         false},
    };
    for (const auto& c : cases) {
        write_lease lease(fd.get());
        ASSERT_EQ(lease.state(), write_lease::state_t::held) << c.what;
        c.meanwhile();
        EXPECT_EQ(lease.broken(), c.broken) << c.what;
        lease.release();
        // Released, the file opens at once.
        const file_descriptor after(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_GE(after.get(), 0) << c.what;
    }

    // Open through another description before: no lease can be had.
    const file_descriptor other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const write_lease refused(fd.get());
    EXPECT_EQ(refused.state(), write_lease::state_t::open_elsewhere);
    EXPECT_FALSE(refused.broken());
}

TEST(IdentityAcrossMove, NoneWhenTheFileWasOpenedBeforeTheLook)
{
    scoped_temp_dir dir;
    const fs::path part = dir.path() / "p.part", archive = dir.path() / "p.zip";
    const struct {
        const char* what;
        std::function<file_descriptor()> before;  // kept open through the move
        bool open_while_moving;
        bool identity;
    } cases[] = {
        {"nobody opens it", [] { return file_descriptor(); }, false, true},
        {"opened as it lands", [] { return file_descriptor(); }, true, false},
        {"open already", [&] { return file_descriptor(::open(part.c_str(), O_RDONLY | O_CLOEXEC)); }, false, false},
    };
    for (const auto& c : cases) {
        write_file(part, "bytes");
        const file_descriptor fd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
        const file_descriptor other = c.before();
        const auto landed = identity_across_move(fd.get(), [&] {
            fs::rename(part, archive);
            if (c.open_while_moving) {
                EXPECT_LT(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0) << c.what;
            }
        });
        EXPECT_EQ(landed.has_value(), c.identity) << c.what;
        if (landed) {
            EXPECT_EQ(landed, identity_at(archive)) << c.what;
        }
        // Released by then: the file opens at once.
        EXPECT_GE(open_plain(archive).get(), 0) << c.what;
    }
}
