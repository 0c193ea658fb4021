#include "files/placement.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool always_stop()
{
    return true;
}

}  // namespace

TEST(CopyIntoPlace, CopiesWithThePermissionBitsAndKeepsWhatIsThere)
{
    scoped_temp_dir dir;
    const fs::path from = dir.path() / "tool", to = dir.path() / "placed";
    write_file(from, random_bytes(3 << 20));
    fs::permissions(from, fs::perms::owner_all | fs::perms::group_read);
    EXPECT_TRUE(copy_into_place(from, to, false));
    EXPECT_TRUE(read_file(to) == random_bytes(3 << 20));
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    write_file(from, "newer");
    EXPECT_FALSE(copy_into_place(from, to, false));  // what stands there is kept
    EXPECT_TRUE(read_file(to) == random_bytes(3 << 20));
    EXPECT_TRUE(copy_into_place(from, to, true));    // unless asked to replace it
    EXPECT_EQ(read_file(to), "newer");
    EXPECT_EQ(tree_of(dir.path()), (std::vector<std::string>{"placed", "tool"}));  // no temporary left
}

TEST(CopyIntoPlace, AFailedOrStoppedCopyLeavesNothingUnderTheName)
{
    scoped_temp_dir dir;
    const fs::path from = dir.path() / "tool", to = dir.path() / "placed";
    write_file(from, "content");
    EXPECT_EQ(failure_of([&] { copy_into_place(from, to, false, always_stop); }), "Interrupted");
    EXPECT_EQ(failure_of([&] { copy_into_place(dir.path() / "missing", to, false); }),
              "Failed to place file " + to.string() + ": No such file or directory");
    EXPECT_EQ(failure_of([&] { copy_into_place(from, dir.path() / "no-folder" / "placed", false); }),
              "Failed to place file " + (dir.path() / "no-folder" / "placed").string() + ": No such file or directory");
    EXPECT_EQ(tree_of(dir.path()), (std::vector<std::string>{"tool"}));
}

TEST(CopyIntoPlace, AFullDiskLeavesNothingUnderTheName)
{
    scoped_temp_dir dir;
    scoped_tmpfs small(dir.path() / "small", "size=1m");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path from = dir.path() / "tool", to = dir.path() / "small" / "placed";
    write_file(from, random_bytes(3 << 20));
    EXPECT_EQ(failure_of([&] { copy_into_place(from, to, false); }),
              "Failed to place file " + to.string() + ": No space left on device");
    EXPECT_TRUE(fs::is_empty(dir.path() / "small"));
}
