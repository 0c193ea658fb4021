#include "workflow/overwrite.h"

#include "support/checks.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

struct placing_case {
    const char* what;
    bool overwrite;
    standing_t standing;
    bool placed_in_this_run;
    bool among_only;  // with a set of names to place, whether it holds this one; without, ignored
    bool only_set;
    placing_t expected;
    bool a_package_of_the_run = false;  // "tool" is the name of one of the run's packages
};

void PrintTo(const placing_case& c, std::ostream* os) { *os << c.what; }

class PlacingOf : public testing::TestWithParam<placing_case> {};

TEST_P(PlacingOf, ReplacesOnlyFilesAndLinksWhenAskedAndNeverWhatTheRunPlaced)
{
    const placing_case& c = GetParam();
    run_placement run;
    run.overwrite = c.overwrite;
    if (c.placed_in_this_run)
        run.placed.insert("tool");
    if (c.only_set)
        run.only.emplace();
    if (c.only_set && c.among_only)
        run.only->insert("tool");
    if (c.a_package_of_the_run)
        run.packages.insert("tool");
    EXPECT_EQ(placing_of(run, "tool", c.standing), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacingOf,
    testing::Values(
        placing_case{"nothing there", false, standing_t::nothing, false, false, false, placing_t::place},
        placing_case{"a file, kept by default", false, standing_t::file, false, false, false, placing_t::keep},
        placing_case{"a link, kept by default", false, standing_t::link, false, false, false, placing_t::keep},
        placing_case{"a folder, kept by default without a word", false, standing_t::folder, false, false, false,
                     placing_t::keep},
        placing_case{"a file, replaced", true, standing_t::file, false, false, false, placing_t::place},
        placing_case{"a link, replaced", true, standing_t::link, false, false, false, placing_t::place},
        placing_case{"a folder, kept and told", true, standing_t::folder, false, false, false, placing_t::keep_folder},
        placing_case{"a FIFO, kept and told", true, standing_t::other, false, false, false, placing_t::keep_special},
        placing_case{"a FIFO, kept by default without a word", false, standing_t::other, false, false, false,
                     placing_t::keep},
        placing_case{"a folder, not among the names that differ, told", true, standing_t::folder, false, true, false,
                     placing_t::keep_folder},
        placing_case{"a folder placed earlier in the run", true, standing_t::folder, true, false, false,
                     placing_t::keep},
        placing_case{"placed earlier in the run", true, standing_t::file, true, false, false, placing_t::keep},
        placing_case{"placed earlier in the run, gone since", true, standing_t::nothing, true, false, false,
                     placing_t::keep},
        placing_case{"not among the names that differ", true, standing_t::file, false, false, true, placing_t::keep},
        placing_case{"among the names that differ", true, standing_t::file, false, true, true, placing_t::place},
        placing_case{"among them, placed earlier in the run", true, standing_t::file, true, true, true,
                     placing_t::keep},
        // A package's archive lands under its name, before or after the file of another package would.
        placing_case{"a package's archive, kept and told", true, standing_t::file, false, false, false,
                     placing_t::keep_package, true},
        placing_case{"a package's name, its archive not there yet, told", true, standing_t::nothing, false, false,
                     false, placing_t::keep_package, true},
        placing_case{"a package's name, on a run that replaces only what differs, told", true, standing_t::file, false,
                     false, true, placing_t::keep_package, true},
        placing_case{"a package's name, placed earlier in the run", true, standing_t::file, true, false, false,
                     placing_t::keep_package, true},
        placing_case{"a package's archive, kept by default without a word", false, standing_t::file, false, false,
                     false, placing_t::keep, true},
        placing_case{"a package's name, its archive not there yet, by default", false, standing_t::nothing, false,
                     false, false, placing_t::keep, true}));


TEST(StandingAt, TellsWhatStandsWithoutFollowingLinks)
{
    scoped_temp_dir dir;
    write_file(dir.path() / "file", "x");
    fs::create_symlink("file", dir.path() / "link");
    fs::create_symlink("nowhere", dir.path() / "dangling");
    fs::create_directory(dir.path() / "folder");
    fs::create_directory_symlink("folder", dir.path() / "link-to-folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    const std::pair<const char*, standing_t> cases[] = {
        {"file", standing_t::file},     {"link", standing_t::link},         {"dangling", standing_t::link},
        {"folder", standing_t::folder}, {"link-to-folder", standing_t::link}, {"fifo", standing_t::other},
        {"missing", standing_t::nothing},
    };
    for (const auto& [name, standing] : cases)
        EXPECT_EQ(standing_at(dir.path() / name), standing) << name;
}

TEST(HoldsEntry, ComparesSizeAndCrc32OfWhatStandsThere)
{
    scoped_temp_dir dir;
    const std::string content = random_bytes(3 << 20, 4);  // several pieces read
    std::string same_size = content;
    same_size[same_size.size() / 2] ^= 1;
    const flat_entry file_entry{"tool", "bin/tool", 0, content.size(), crc32_of(content), false};
    const flat_entry link_entry{"libx.so", "lib/libx.so", 1, 9, crc32_of("libx.so.1"), true};
    write_file(dir.path() / "same", content);
    write_file(dir.path() / "same-size", same_size);
    write_file(dir.path() / "shorter", content.substr(1));
    write_file(dir.path() / "libx.so.1", content);
    fs::create_symlink("same", dir.path() / "link-to-same");
    fs::create_symlink("libx.so.1", dir.path() / "link");
    fs::create_symlink("libx.so.2", dir.path() / "other-link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct holds_case {
        const char* name;
        const flat_entry& entry;
        bool expected;
    };
    const holds_case cases[] = {
        {"same", file_entry, true},           {"same-size", file_entry, false}, {"shorter", file_entry, false},
        {"missing", file_entry, false},       {"link-to-same", file_entry, false},  // a link is no file
        {"fifo", file_entry, false},          {"link", link_entry, true},        {"other-link", link_entry, false},
        {"libx.so.1", link_entry, false},     // a file is no link
    };
    for (const auto& c : cases)
        EXPECT_EQ(holds_entry(dir.path() / c.name, c.entry, {}), c.expected) << c.name;
}

}  // namespace
