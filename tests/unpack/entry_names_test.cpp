#include "unpack/entry_names.h"

#include <gtest/gtest.h>

#include <vector>

TEST(IsContainedRelativeName, RefusesAbsoluteNamesAndParentSteps)
{
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},      {"a/b/c.deb", true}, {"a/", true},     {"./a", true},     {"a..b", true},
        {"..a/b", true},      {"a/b..", true},     {"", true},       {"/tmp/x", false}, {"../x", false},
        {"a/../../x", false}, {"a/..", false},     {"..", false},    {"a/../b", false}, {"//x", false},
    };
    for (const auto& [name, contained] : cases)
        EXPECT_EQ(is_contained_relative_name(name), contained) << name;
}

TEST(IsFolderEntry, NamesEndingInASeparatorOrADot)
{
    const std::pair<const char*, bool> cases[] = {
        {"a/", true}, {"a/.", true}, {"a/./", true}, {"", true}, {".", true}, {"a", false}, {"a/.b", false}, {"a/b", false},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(is_folder_entry(name), folder) << name;
}

TEST(EntryPaths, TheFirstEntryKeepsAPathAndFilesAndFoldersDoNotMix)
{
    struct step {
        const char* name;  // a folder when it ends in "/"
        entry_path_t expected;
    };
    using p = entry_path_t;
    const std::vector<std::vector<step>> cases = {
        {{"x", p::fresh}, {"x", p::taken}, {"./x", p::taken}, {"y", p::fresh}},
        {{"a/b/c", p::fresh}, {"a//b/./c", p::taken}, {"a/b/d", p::fresh}, {"a/b", p::blocked}},
        {{"a", p::fresh}, {"a/b", p::blocked}},
        {{"d/", p::fresh}, {"d", p::blocked}, {"d/e", p::fresh}},
        // A folder entry over a file is left unmade, as on disk, and fails nothing by itself.
        {{"f", p::fresh}, {"f/", p::fresh}, {"g", p::fresh}, {"f/h", p::blocked}},
    };
    for (const auto& sequence : cases) {
        entry_paths paths;
        for (const auto& s : sequence) {
            const std::string name = s.name;
            if (name.back() == '/') {
                paths.add_folder(name);
                continue;
            }
            EXPECT_EQ(paths.add_file(name), s.expected) << name << " in a sequence starting with " << sequence[0].name;
        }
    }
}
