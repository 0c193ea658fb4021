#include "files/placement.h"

#include "files/staging.h"
#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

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

TEST(CopyIntoPlace, ItsTemporaryIsHeldWhileItCopies)
{
    scoped_temp_dir dir;
    const fs::path from = dir.path() / "tool", to = dir.path() / "out" / "placed";
    fs::create_directories(to.parent_path());
    write_file(from, random_bytes(3 << 20));
    int temporaries_seen = 0;
    // Another run's sweep, in the middle of the copy.
    const auto sweep = [&] {
        remove_abandoned(to.parent_path());
        for (const auto& entry : fs::directory_iterator(to.parent_path()))
            temporaries_seen += entry.path().filename().string().rfind(placement_prefix, 0) == 0;
        return false;
    };
    EXPECT_TRUE(copy_into_place(from, to, false, sweep));
    EXPECT_GT(temporaries_seen, 0);
    EXPECT_TRUE(read_file(to) == random_bytes(3 << 20));
    EXPECT_EQ(tree_of(to.parent_path()), (std::vector<std::string>{"placed"}));
}

TEST(LinkIntoPlace, LinksWithoutACopyAndNeverReplaces)
{
    scoped_temp_dir dir;
    const fs::path from = dir.path() / "staged";
    write_file(from, "unpacked");
    struct link_case {
        const char* what;
        std::function<void(const fs::path& to)> arrange;
        bool placed;
    };
    const link_case cases[] = {
        {"nothing there", [](const fs::path&) {}, true},
        {"a file there", [](const fs::path& to) { write_file(to, "kept"); }, false},
        {"a folder there", [](const fs::path& to) { fs::create_directory(to); }, false},
        {"a dangling link there", [](const fs::path& to) { fs::create_symlink("nowhere", to); }, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const fs::path to = dir.path() / ("to" + std::to_string(i++));
        c.arrange(to);
        const auto before = fs::symlink_status(to).type();
        EXPECT_EQ(link_into_place(from, to), c.placed) << c.what;
        if (c.placed) {
            EXPECT_TRUE(fs::equivalent(from, to)) << c.what;  // the same file: no byte copied
        } else {
            EXPECT_EQ(fs::symlink_status(to).type(), before) << c.what;
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(to)) && read_file(to) != "kept") << c.what;
        }
        EXPECT_EQ(read_file(from), "unpacked") << c.what;
    }
    EXPECT_EQ(failure_of([&] { link_into_place(from, dir.path() / "no-folder" / "placed"); }),
              "Failed to place file " + (dir.path() / "no-folder" / "placed").string() + ": No such file or directory");
}

TEST(LinkIntoPlace, PlacesASymbolicLinkItselfAndNeverReplaces)
{
    scoped_temp_dir dir;
    write_file(dir.path() / "target", "the target");
    for (const std::string target : {"target", "dangling"}) {
        const fs::path from = dir.path() / ("staged-" + target);
        const fs::path to = dir.path() / ("placed-" + target);
        fs::create_symlink(target, from);
        EXPECT_TRUE(link_into_place(from, to)) << target;
        // The link, not what it names: link(2) does not follow it.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to))) << target;
        EXPECT_EQ(fs::read_symlink(to), target);
        EXPECT_FALSE(link_into_place(from, to)) << target;  // something stands there now
        EXPECT_EQ(fs::read_symlink(to), target);
    }
    EXPECT_EQ(read_file(dir.path() / "target"), "the target");
    write_file(dir.path() / "kept", "kept");
    EXPECT_FALSE(link_into_place(dir.path() / "staged-target", dir.path() / "kept"));
    EXPECT_EQ(read_file(dir.path() / "kept"), "kept");
}

TEST(MoveIntoPlace, RenamesInOneStepAndNeverReplaces)
{
    scoped_temp_dir dir;
    struct move_case {
        const char* what;
        std::function<void(const fs::path& to)> arrange;
        // The rename asked for: the system's, or one refused as a file system without it refuses it.
        rename_fn rename;
        bool placed;
        bool staged_stays;  // placed by a link, where the rename is refused
    };
    const auto refused = [](int, const char*, int, const char*) { return EINVAL; };
    const move_case cases[] = {
        {"nothing there", [](const fs::path&) {}, rename_without_replacing, true, false},
        {"a file there", [](const fs::path& to) { write_file(to, "kept"); }, rename_without_replacing, false, true},
        {"a folder there", [](const fs::path& to) { fs::create_directory(to); }, rename_without_replacing, false, true},
        {"a dangling link there", [](const fs::path& to) { fs::create_symlink("nowhere", to); }, rename_without_replacing,
         false, true},
        {"no such rename here: nothing there", [](const fs::path&) {}, refused, true, true},
        {"no such rename here: a file there", [](const fs::path& to) { write_file(to, "kept"); }, refused, false, true},
        {"no such rename here: a link there", [](const fs::path& to) { fs::create_symlink("nowhere", to); }, refused,
         false, true},
    };
    fs::create_directories(dir.path() / "staging");
    fs::create_directories(dir.path() / "corvane");
    const folder_handle staging((dir.path() / "staging").string());
    const folder_handle corvane((dir.path() / "corvane").string());
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "file" + std::to_string(i++);
        const fs::path from = dir.path() / "staging" / name;
        const fs::path to = dir.path() / "corvane" / name;
        write_file(from, "unpacked");
        c.arrange(to);
        const auto before = fs::symlink_status(to).type();
        EXPECT_EQ(move_into_place(staging, name, corvane, name, c.rename), c.placed) << c.what;
        EXPECT_EQ(fs::exists(from), c.staged_stays) << c.what;
        if (c.placed) {
            EXPECT_EQ(read_file(to), "unpacked") << c.what;
            EXPECT_TRUE(!c.staged_stays || fs::equivalent(from, to)) << c.what << ": no byte copied";
        } else {
            EXPECT_EQ(fs::symlink_status(to).type(), before) << c.what;
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(to)) && read_file(to) != "kept") << c.what;
        }
    }
    write_file(dir.path() / "staging" / "last", "unpacked");
    const folder_handle gone((dir.path() / "no-folder").string());
    EXPECT_EQ(failure_of([&] { move_into_place(staging, "last", gone, "placed"); }),
              "Failed to place file " + (dir.path() / "no-folder" / "placed").string() + ": No such file or directory");
}
