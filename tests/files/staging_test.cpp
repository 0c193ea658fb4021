#include "files/staging.h"

#include "files/placement.h"
#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs `action` in a child process that is killed (by `action`, or right
// after it), as a run is by SIGKILL or a power cut: nothing of its own
// cleans up.
void in_a_killed_process(const std::function<void()>& action)
{
    const pid_t child = ::fork();
    if (child == 0) {
        action();
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace

TEST(StagingFolder, IsHiddenInsideItsParentAndGoesWithAllItHolds)
{
    scoped_temp_dir dir;
    fs::path files;
    {
        staging_folder first(dir.path()), second(dir.path());
        files = first.files();
        EXPECT_TRUE(fs::is_directory(files));
        EXPECT_TRUE(fs::is_empty(files));
        EXPECT_NE(files, second.files());
        const std::string name = files.parent_path().filename().string();
        EXPECT_EQ(files.parent_path().parent_path(), dir.path());
        EXPECT_EQ(name.rfind(staging_prefix, 0), 0u) << name;
        fs::create_directories(files / "a/b");
        write_file(files / "a/b/c", "unpacked");
        remove_abandoned(dir.path());  // a live run's folder stays
        EXPECT_EQ(read_file(files / "a/b/c"), "unpacked");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_NE(failure_of([&] { staging_folder in_a_missing_folder(dir.path() / "missing"); }), "(no failure)");
}

TEST(RemoveAbandoned, TakesWhatDeadRunsLeftAndNothingElse)
{
    scoped_temp_dir dir;
    const fs::path folder = dir.path() / "corvane";
    fs::create_directories(folder);
    write_file(dir.path() / "source", random_bytes(3 << 20));
    std::unique_ptr<staging_folder> live;
    file_descriptor held;

    struct debris_case {
        const char* what;
        std::function<void()> arrange;  // makes one new name in `folder`
        bool removed;
    };
    const debris_case cases[] = {
        {"a killed run's staging folder",
         [&] {
             in_a_killed_process([&] {
                 staging_folder staging(folder);
                 write_file(staging.files() / "half", "half unpacked");
                 ::kill(::getpid(), SIGKILL);  // while it stands
             });
         },
         true},
        {"a staging folder killed before it was held",
         [&] {
             fs::create_directories(folder / (std::string(staging_prefix) + "nohold/files"));
             write_file(folder / (std::string(staging_prefix) + "nohold/files/x"), "x");
         },
         true},
        {"a live run's staging folder", [&] { live = std::make_unique<staging_folder>(folder); }, false},
        {"a placement temporary of a run killed while copying",
         [&] {
             in_a_killed_process([&] {
                 copy_into_place(dir.path() / "source", folder / "placed", false, [] {
                     ::kill(::getpid(), SIGKILL);
                     return false;
                 });
             });
         },
         true},
        {"a placement temporary nobody holds", [&] { write_file(folder / (std::string(placement_prefix) + "aaaaaa"), "x"); },
         true},
        {"a placement temporary a live run holds",
         [&] {
             const fs::path path = folder / (std::string(placement_prefix) + "bbbbbb");
             write_file(path, "x");
             held = file_descriptor(::open(path.c_str(), O_RDONLY));
             ASSERT_TRUE(hold_as_owner(held.get()));
         },
         false},
        {"a link named like a staging folder",
         [&] { fs::create_directory_symlink(dir.path(), folder / (std::string(staging_prefix) + "link")); }, false},
        {"a file named like a staging folder", [&] { write_file(folder / (std::string(staging_prefix) + "file"), "x"); },
         false},
        {"a folder named like a placement temporary",
         [&] { fs::create_directories(folder / (std::string(placement_prefix) + "folder")); }, false},
        {"a package's own file", [&] { write_file(folder / "velkin-unpack-tool", "x"); }, false},
    };
    std::map<std::string, const debris_case*> made;
    for (const auto& c : cases) {
        const auto before = names_in(folder);
        c.arrange();
        for (const auto& name : names_in(folder))
            if (before.count(name) == 0)
                made[name] = &c;
    }
    ASSERT_EQ(made.size(), std::size(cases)) << testing::PrintToString(names_in(folder));

    remove_abandoned(folder);
    const auto after = names_in(folder);
    for (const auto& [name, c] : made)
        EXPECT_EQ(after.count(name) == 0, c->removed) << c->what << ": " << name;
    EXPECT_TRUE(fs::exists(dir.path() / "source"));  // not through the link
    EXPECT_TRUE(fs::is_directory(live->files()));
}
