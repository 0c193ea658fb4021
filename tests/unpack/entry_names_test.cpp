#include "unpack/entry_names.h"

#include "text/printable.h"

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
        {"a/", true},    {"a/.", true}, {"a/./", true}, {"", true},   {".", true},    {"a", false},
        {"a/.b", false}, {"a/b", false}, {"a//", true},  {"/", true},  {"..", false}, {"a/..", false},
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

// Checked against unzip 6.0 for FAT; HPFS, NTFS and VFAT, whose paths use
// "\" too, are read alike (unzip 6.0 keeps their "\" in the name).
TEST(ReadEntryName, BackslashesSeparateFoldersOnSystemsWhosePathsUseThem)
{
    struct name_case {
        unsigned host;
        const char* stored;
        const char* read;
    };
    const name_case cases[] = {
        {0, "d1\\d2\\f.txt", "d1/d2/f.txt"},
        {6, "d1\\f.txt", "d1/f.txt"},
        {11, "d1\\d2\\f.txt", "d1/d2/f.txt"},
        {14, "\\f.txt", "/f.txt"},
        {0, "..\\..\\x", "../../x"},
        {0, "plain.txt", "plain.txt"},
        {0, "e1/e2\\g.txt", "e1/e2\\g.txt"},  // "/" already separates: "\" is part of a name
        {11, "a\\", "a/"},
        {3, "d1\\d2\\f.txt", "d1\\d2\\f.txt"},  // Unix: a name may hold "\"
        {19, "d1\\f.txt", "d1\\f.txt"},
        {7, "d1\\f.txt", "d1\\f.txt"},
        {2, "d1\\f.txt", "d1\\f.txt"},
        // Control characters, DEL and 0xFF are dropped, as unzip drops them; other bytes stay.
        {3, "a\nb\x1b[31m.txt", "ab[31m.txt"},
        {3, "c\x01\x7f\xff\xa0\x80z", "c\xa0\x80z"},
        {3, "caf\xc3\xa9\t.txt", "caf\xc3\xa9.txt"},
        {0, "d\x02\\\x03" "f", "d/f"},
        {3, "\x01\x02", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_entry_name(c.stored, static_cast<uint16_t>(c.host << 8 | 20)), c.read) << c.host << " " << c.stored;
}

TEST(FlattenedName, TheLastComponent)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.deb", "c.deb"}, {"c.deb", "c.deb"}, {"a//b", "b"}, {"a/./b", "b"}, {"a/b\\c", "b\\c"},
    };
    for (const auto& [name, flat] : cases)
        EXPECT_EQ(flattened_name(name), flat) << name;
}

TEST(IsSiblingLinkTarget, APlainNameInTheSameFolder)
{
    const std::pair<std::string, bool> cases[] = {
        {"libx.so.1", true},      {"tool-1.2", true},     {".hidden", true},      {"..x", true},
        {"a\\b", true},           {"", false},            {".", false},           {"..", false},
        {"../x", false},          {"/etc/passwd", false}, {"dir/x", false},       {"x/", false},
        {"./x", false},           {std::string("x\0/../y", 7), false},
    };
    for (const auto& [target, kept] : cases)
        EXPECT_EQ(is_sibling_link_target(target), kept) << target;
}

TEST(ShownEntryName, TheNameAsReadEscapedAsTheListEscapesIt)
{
    struct shown_case {
        const char* what;
        std::string stored, unicode;
        uint16_t version_made_by;
        std::string shown;
    };
    const shown_case cases[] = {
        {"a plain name", "dir/a.txt", "", 0x0314, "dir/a.txt"},
        {"the Unicode Path name over the stored one", "a.txt", "../../u.txt", 0x0314, "../../u.txt"},
        {"backslashes from Windows", "x\\.velkin-partial", "", 0x0b14, "x/.velkin-partial"},
        {"control characters left out", "a\nb\x1b[2J\x7f.txt", "", 0x0314, "ab[2J.txt"},
        {"a C1 control and a bidirectional mark escaped", "a.txt", "c\xc2\x9b" "1\xe2\x80\xae.txt", 0x0314,
         "c\\u009b1\\u202e.txt"},
        {"bytes that are no UTF-8 escaped", "\xc3(\xfe.txt", "", 0x0314, "\\xc3(\\xfe.txt"},
        {"UTF-8 kept", "caf\xc3\xa9.txt", "", 0x0314, "caf\xc3\xa9.txt"},
        // Read, these would name nothing, or the folder above them: shown as stored.
        {"a name of control characters only", "\x01\x02", "", 0x0314, "\\x01\\x02"},
        {"a file name of control characters only", "d/\x07\x1b", "", 0x0314, "d/\\x07\\x1b"},
        {"its separators read", "d\\\x7f", "", 0x0b14, "d/\\x7f"},
        {"a Unicode Path name of control characters only", "a.txt", "\n", 0x0314, "\\n"},
        {"a dot once read", "d/.\x02", "", 0x0314, "d/.\\x02"},
    };
    for (const auto& c : cases) {
        archive_entry entry;
        entry.name = c.stored;
        entry.unicode_name = c.unicode;
        entry.version_made_by = c.version_made_by;
        EXPECT_EQ(shown_entry_name(entry), c.shown) << c.what;
    }
}

TEST(HasControlOnlyName, AFileWhoseOwnNameReadingLeavesEmptyOrDots)
{
    struct control_case {
        std::string stored, unicode;
        uint16_t version_made_by;
        bool control_only;
    };
    const control_case cases[] = {
        {"\x01\x02", "", 0x0314, true},
        {"d/\x07\x1b", "", 0x0314, true},
        {"\x7f", "", 0x0314, true},
        {"\xff", "", 0x0314, true},
        {"d\\\x01", "", 0x0b14, true},      // "\\" a separator on NTFS
        {"d\\\x01", "", 0x0314, false},     // part of the name on Unix
        {"a.txt", "\t", 0x0314, true},        // the Unicode Path name counts
        {"\t", "a.txt", 0x0314, false},
        {"a\x01.txt", "", 0x0314, false},     // something is left of it
        {"\x01/a.txt", "", 0x0314, false},
        {"d/\x01/", "", 0x0314, false},       // a folder
        {"d/", "", 0x0314, false},
        {"", "", 0x0314, false},
        {"\x01 ", "", 0x0314, false},         // a space is a name
        {".\x02", "", 0x0314, true},          // "." once read: the folder itself
        {"d/..\x7f", "", 0x0314, true},       // "..": the folder above
        {"\x03.\x04", "", 0x0314, true},
        {"d/.", "", 0x0314, false},           // a folder, as written
        {"..", "", 0x0314, false},            // refused as it is, as leading out
        {".\x01.txt", "", 0x0314, false},     // "..txt" is a name
        {"...\x01", "", 0x0314, false},       // so is "..."
    };
    for (const auto& c : cases) {
        archive_entry entry;
        entry.name = c.stored;
        entry.unicode_name = c.unicode;
        entry.version_made_by = c.version_made_by;
        EXPECT_EQ(has_control_only_name(entry), c.control_only) << printable_name(c.stored) << " " << printable_name(c.unicode);
    }
}
