#include "files/disk_space.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fs = std::filesystem;

TEST(FormatSpaceShortfall, NamesTheFolderAndBothSizes)
{
    struct {
        const char* folder;
        uint64_t needed, free;
        const char* message;
    } cases[] = {
        {"/home/u/corvane", 1610612736, 209715200, "Not enough space in /home/u/corvane: 1.5 GiB needed, 200.0 MiB free"},
        {"/tmp/velkin-x1", 1, 0, "Not enough space in /tmp/velkin-x1: 1 B needed, 0 B free"},
        {"/home/u/corvane/", 5ull << 40, 1023, "Not enough space in /home/u/corvane/: 5.0 TiB needed, 1023 B free"},
        {"rel dir", 1025, 1024, "Not enough space in rel dir: 1.0 KiB needed, 1.0 KiB free"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_space_shortfall(c.folder, c.needed, c.free), c.message);
    EXPECT_EQ(format_inode_shortfall("/home/u/corvane", 6003, 1995), "Not enough inodes in /home/u/corvane: 6003 needed, 1995 free");
}

TEST(EnsureSpace, ComparesWithTheFreeSpaceOfTheFolder)
{
    scoped_temp_dir tmp;
    const uint64_t too_much = UINT64_MAX / 2;  // 8 EiB: no file system here has it
    // A folder not made yet is checked on the file system that will hold it.
    for (const fs::path& folder : {tmp.path(), tmp.path() / "not" / "made" / "yet"}) {
        EXPECT_NO_THROW(ensure_space(folder, 0)) << folder;
        EXPECT_NO_THROW(ensure_space(folder, 1)) << folder;
        const std::string message = failure_of([&] { ensure_space(folder, too_much); });
        const std::string start = "Not enough space in " + folder.string() + ": 8388608.0 TiB needed, ";
        EXPECT_EQ(message.substr(0, start.size()), start) << message;
        EXPECT_EQ(message.substr(message.size() - 5), " free") << message;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "not"));
}

TEST(EnsureSpace, FreeSpaceThatCannotBeReadIsNoError)
{
    // A name longer than the system takes: statvfs fails with ENAMETOOLONG.
    scoped_temp_dir tmp;
    const fs::path folder = tmp.path() / std::string(5000, 'n');
    EXPECT_NO_THROW(ensure_space(folder, UINT64_MAX / 2));
}

TEST(WholeBlocks, RoundsEachSizeUpToTheBlock)
{
    struct {
        uint64_t size, block, rounded;
    } cases[] = {
        {0, 4096, 0},         {1, 4096, 4096},    {4096, 4096, 4096},           {4097, 4096, 8192},
        {1700, 65536, 65536}, {1700, 1, 1700},    {1700, 0, 1700},              {UINT64_MAX - 1, 4096, UINT64_MAX},
        {UINT64_MAX, 4096, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(whole_blocks(c.size, c.block), c.rounded) << c.size << " in blocks of " << c.block;
}

// 6,000 files of 1,700 bytes: 9.7 MiB of bytes, 23.4 MiB in 4 KiB blocks.
TEST(EnsureSpace, CountsWholeBlocksAndLeavesAFileSystemWithoutASizeUnchecked)
{
    scoped_temp_dir tmp;
    const fs::path on_tmpfs = tmp.path() / "tmpfs", on_ramfs = tmp.path() / "ramfs";
    scoped_tmpfs small(on_tmpfs, "size=16m");
    scoped_mount unsized(on_ramfs, "ramfs", "");
    if (!small.mounted() || !unsized.mounted())
        GTEST_SKIP() << "mounting a tmpfs and a ramfs needs root";
    const auto files = [](uint64_t block) {
        uint64_t total = 0;
        for (int i = 0; i < 6000; ++i)
            total += whole_blocks(1700, block);
        return total;
    };
    const auto room = room_in(on_tmpfs / "not made yet");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->block, 4096u);  // the page size of this machine's tmpfs
    EXPECT_EQ(room->free, 16u << 20);
    EXPECT_LT(files(1), room->free);  // their bytes would fit
    EXPECT_EQ(failure_of([&] { ensure_space(on_tmpfs, files); }),
              "Not enough space in " + on_tmpfs.string() + ": 23.4 MiB needed, 16.0 MiB free");
    EXPECT_NO_THROW(ensure_space(on_tmpfs, [](uint64_t block) { return 3000 * whole_blocks(1700, block); }));

    // ramfs tells no size (its statvfs gives 0 blocks): it is not checked at all.
    EXPECT_FALSE(room_in(on_ramfs));
    EXPECT_FALSE(room_in(on_ramfs / "not made yet"));
    EXPECT_NO_THROW(ensure_space(on_ramfs, files));
    EXPECT_NO_THROW(ensure_space(on_ramfs, UINT64_MAX / 2));
}

TEST(EnsureSpace, CountsFilesAgainstTheFreeInodesWhereTheFileSystemCountsThem)
{
    scoped_temp_dir tmp;
    const fs::path folder = tmp.path() / "tmpfs";
    scoped_tmpfs few(folder, "size=64m,nr_inodes=100");
    if (!few.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto room = room_in(folder / "not made yet");
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->inodes);
    EXPECT_EQ(*room->inodes, 99u);  // its root takes one
    EXPECT_TRUE(room->links_take_inodes);
    const struct {
        const char* what;
        space_need need;
        std::string message;
    } cases[] = {
        {"as many files as inodes", {4096, 99}, "(no failure)"},
        {"one file more", {4096, 100}, "Not enough inodes in " + folder.string() + ": 100 needed, 99 free"},
        {"the bytes told first", {uint64_t{1} << 30, 100},
         "Not enough space in " + folder.string() + ": 1.0 GiB needed, 64.0 MiB free"},
        {"no file at all", {0, 0}, "(no failure)"},
        {"a link to each, on tmpfs", {4096, 50, 50}, "Not enough inodes in " + folder.string() + ": 100 needed, 99 free"},
        {"a link to some", {4096, 50, 49}, "(no failure)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { ensure_space(folder, [&](uint64_t) { return c.need; }); }), c.message) << c.what;

    // A size alone asks no inode: a download resumed needs none.
    for (int i = 0; i < 99; ++i)
        write_file(folder / std::to_string(i), "");
    EXPECT_EQ(room_in(folder)->inodes, 0u);
    EXPECT_NO_THROW(ensure_space(folder, 4096));
    EXPECT_NO_THROW(ensure_space(folder, [](uint64_t block) { return block; }));
}
