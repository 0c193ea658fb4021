/*
 * Holds archives that are awkward to unpack, each with the outcome it should have, and compares a
 * real outcome with that. unzip_fixtures() joins the fixtures made here with those of
 * method_fixtures(). differences() takes what failure_and_why() caught and the warnings given,
 * reads the install folder through placed_in(), and returns a text of all that does not match.
 * Fixtures write the install folder as %I, which differences() fills in. The modes expected here
 * suppose a umask of 022, which scoped_umask can set for a scope.
 */
#include "support/unzip_fixtures.h"

#include "support/zip_builder.h"
#include "text/explained_error.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// mode is a whole st_mode with the file type in it: 0100644 is a regular file with rw-r--r--.
raw_zip_entry unix_file(std::string name, const std::string& content, uint32_t mode = 0100644)
{
    return stored_entry(std::move(name), content, made_on_unix, unix_attributes(mode));
}

// A symbolic link in a ZIP is an entry whose content is the target path and whose type bits are
// 0120000. The CRC-32 therefore covers the target as it covers a file's data.
raw_zip_entry unix_link(std::string name, const std::string& target)
{
    return stored_entry(std::move(name), target, made_on_unix, unix_attributes(0120777));
}

// Expected also for the targets "." and dir/x, which do not climb: the links placed here name a
// sibling. A link skipped for this still takes its name, so the later file d/twice is not placed
// after the link twice.
const std::string leads_out = ": its link target leads out of %I";
// Linux counts the closing null byte in its path limit of 4,096, which leaves 4,095 for the
// target: the link "fits" is placed, while "long", one byte longer, is skipped.
const std::string too_long = ": its link target is longer than 4,095 bytes";
// Judged by the last part of the path, so d/\x07\x1b is skipped although its folder has a usable
// name. The folder entry e/\x01/ is passed over without a warning.
const std::string control_only = ": its file name is nothing but control characters";

// The name is judged after the control characters are gone: d/..\x7f would become "..", the parent
// folder. A name with more left, as .\x01.txt, is kept and placed as ..txt.
std::string dots_only(const std::string& dots)
{
    return ": its file name is \"" + dots + "\" once its control characters are left out";
}

// The first local header says its name is 20 bytes longer than it is: the
// data it announces run into the next entry's local header, which the
// central directory alone cannot show.
std::string with_local_header_running_on(std::string archive)
{
    // Offset 26 of a local header holds the low byte of the name's length. For a.txt it goes from
    // 5 to 25, so the 100 bytes of data seem to start, and to end, 20 bytes later than they do.
    // The cast through unsigned char keeps a length above 127 from turning negative.
    const uint16_t name_length = static_cast<uint16_t>(static_cast<unsigned char>(archive[26]) + 20);
    archive[26] = static_cast<char>(name_length & 0xFF);
    return archive;
}

// Of names, links, modes and the archive's own records.
std::vector<unzip_fixture> name_fixtures()
{
    // A fixture gives its name, the archive, what should be placed, the warnings, the failure and
    // its why. Files are placed by the last part of their path, without folders, and the first
    // entry of a name wins: docs\readme.txt stays and other/readme.txt is dropped. e1/e2\g.txt has
    // a slash already, so its backslash is part of the name e2\g.txt. Where this list expects a
    // failure, nothing is placed, not even the good entries before the bad one.
    const std::string long_folder(300, 'f');
    // Common Linux file systems allow 255 bytes in a name. A folder of 300 does no harm, as
    // folders are dropped; a file name of that length makes the unpacking fail.
    const std::string long_file = std::string(300, 'y') + ".txt";
    return {
        {"backslash names made on FAT",
         build_zip({{stored_entry("docs\\readme.txt", "readme"), stored_entry("bin\\tool.exe", "tool"),
                     stored_entry("e1/e2\\g.txt", "g"), stored_entry("other/readme.txt", "second")}}),
         {{"readme.txt", "file 644 readme"}, {"tool.exe", "file 644 tool"}, {"e2\\g.txt", "file 644 g"}},
         {},
         "",
         "",
         true},
        {"backslash names made on NTFS",
         build_zip({{stored_entry("tools\\app.exe", "app", made_on_ntfs),
                     stored_entry("x\\.velkin-partial", "hostile", made_on_ntfs)}}),
         {{"app.exe", "file 644 app"}},
         {"Skipping archive entry x/.velkin-partial: velkin keeps that name for its own use in %I"}},
        {"Unicode Path fields",
         [] {
             raw_zip zip{{unix_file("foo.txt", "unicode"), unix_file("stale.txt", "stale"), unix_file("v2.txt", "v2"),
                          unix_file("flagged.txt", "flagged"), stored_entry("two.txt", "fat"),
                          unix_file("dir.txt", "in a folder")}};
             // Made for the name the entry has, so the field's path replaces it: foo.txt is placed
             // as bar.txt.
             zip.entries[0].extra = unicode_path_field("foo.txt", "bar.txt");
             // Made for other.txt, not for stale.txt: the checksum of the name in the field does
             // not fit, and the entry keeps its own name.
             zip.entries[1].extra = unicode_path_field("other.txt", "fresh.txt");
             // A field of version 2 is passed over, so v2.txt stays.
             zip.entries[2].extra = unicode_path_field("v2.txt", "v2u.txt", 2);
             zip.entries[3].extra = unicode_path_field("flagged.txt", "notflagged.txt");
             // Bit 11 of the flags says that the header's own name is UTF-8 already; it then wins
             // over the field.
             zip.entries[3].flags = 0x0800;
             // Backslashes split the field's path too, so the file is placed as fat.txt.
             zip.entries[4].extra = unicode_path_field("two.txt", "w\\x\\fat.txt");
             zip.entries[5].extra = unicode_path_field("dir.txt", "d2/b.txt");
             return build_zip(zip);
         }(),
         {{"bar.txt", "file 644 unicode"},
          {"stale.txt", "file 644 stale"},
          {"v2.txt", "file 644 v2"},
          {"flagged.txt", "file 644 flagged"},
          {"fat.txt", "file 644 fat"},
          {"b.txt", "file 644 in a folder"}},
         {},
         "",
         "",
         true},
        {"control characters in names",
         build_zip({{unix_file("nl\nx.txt", "line break"), unix_file("esc\x1b[31m\x07.txt", "escape"),
                     unix_file("d\x01/c\x7f\xff\xa0z.txt", "del")}}),
         {{"nlx.txt", "file 644 line break"}, {"esc[31m.txt", "file 644 escape"}, {"c\xa0z.txt", "file 644 del"}},
         {},
         "",
         "",
         true},
        // unzip warns that it cannot convert such a name and makes nothing of it (status 2).
        {"names of control characters only",
         build_zip({{unix_file("\x01\x02", "nameless"), unix_file("ok.txt", "ok"), unix_file("d/\x07\x1b", "in a folder"),
                     unix_link("\x7f", "ok.txt"), stored_entry("e/\x01/", ""),
                     stored_entry("w\\\x03", "made on FAT", made_on_fat)}}),
         {{"ok.txt", "file 644 ok"}},
         {"Skipping archive entry \\x01\\x02" + control_only, "Skipping archive entry d/\\x07\\x1b" + control_only,
          "Skipping archive entry \\x7f" + control_only, "Skipping archive entry w/\\x03" + control_only},
         "",
         "",
         true},
        // unzip makes "_" or "__" of some of these, and drops others without a word.
        {"names that are dots once control characters are left out",
         build_zip({{unix_file(".\x02", "dot"), unix_file("ok.txt", "ok"), unix_file("d/..\x7f", "two dots"),
                     unix_file("..\x01", "would climb"), unix_file("\x03.\x04", "dot"), unix_file(".\x01.txt", "kept")}}),
         {{"ok.txt", "file 644 ok"}, {"..txt", "file 644 kept"}},
         {"Skipping archive entry .\\x02" + dots_only("."), "Skipping archive entry d/..\\x7f" + dots_only(".."),
          "Skipping archive entry ..\\x01" + dots_only(".."), "Skipping archive entry \\x03.\\x04" + dots_only(".")}},
        {"a name of a dot and a control character whose CRC-32 is wrong",
         [] {
             raw_zip zip{{unix_file("ok.txt", "ok"), unix_file(".\x02", "dot")}};
             // One flipped bit makes the checksum wrong. The name alone would only have the entry
             // skipped with a warning; the failure expected here shows that the data of a skipped
             // entry are checked as well.
             zip.entries[1].crc ^= 1;
             return build_zip(zip);
         }(),
         {},
         {},
         "Failed to read file .\\x02"},
        {"a backslash name that climbs out",
         build_zip({{stored_entry("ok.txt", "ok"), stored_entry("..\\..\\evil.txt", "evil")}}),
         {},
         {},
         "Refusing archive entry outside the destination: ../../evil.txt"},
        {"a Unicode Path name that climbs out",
         [] {
             raw_zip zip{{unix_file("ok.txt", "ok"), unix_file("a.txt", "u")}};
             // The header's name is harmless, so the refusal can come only from checking the path
             // that the field puts in its place.
             zip.entries[1].extra = unicode_path_field("a.txt", "../../u.txt");
             return build_zip(zip);
         }(),
         {},
         {},
         "Refusing archive entry outside the destination: ../../u.txt"},
        // Lines name an entry by the name read for it, escaped as the list escapes names.
        {"Unicode Path names in the lines that skip entries",
         [] {
             raw_zip zip{{unix_file("a.txt", "reserved"), unix_link("l.txt", "../x"), unix_file("ok.txt", "ok")}};
             zip.entries[0].extra = unicode_path_field("a.txt", "d/.velkin-partial");
             zip.entries[1].extra = unicode_path_field("l.txt", "l\xe2\x80\xae.txt\xc2\x9b[2J");
             return build_zip(zip);
         }(),
         {{"ok.txt", "file 644 ok"}},
         {"Skipping archive entry d/.velkin-partial: velkin keeps that name for its own use in %I",
          "Skipping archive entry l\\u202e.txt\\u009b[2J" + leads_out}},
        {"a broken entry named by its Unicode Path",
         [] {
             raw_zip zip{{unix_file("a.bin", "bad")}};
             zip.entries[0].crc ^= 1;
             // The failure names the whole path from the field, folder included, and not a.bin.
             zip.entries[0].extra = unicode_path_field("a.bin", "dir\xc2\x9b/b.bin");
             return build_zip(zip);
         }(),
         {},
         {},
         "Failed to read file dir\\u009b/b.bin"},
        {"links to siblings",
         build_zip({{unix_file("lib/libx.so.1.2", "elf"), unix_link("lib/libx.so.1", "libx.so.1.2"),
                     deflated_entry("lib/libx.so", "libx.so.1", made_on_unix, unix_attributes(0120777))}}),
         {{"libx.so.1.2", "file 644 elf"}, {"libx.so.1", "link libx.so.1.2"}, {"libx.so", "link libx.so.1"}},
         {},
         "",
         "",
         true},
        {"links that lead away",
         build_zip({{unix_link("evil", "../../etc/passwd"), unix_link("a/abs", "/etc/passwd"), unix_link("dot", "."),
                     unix_link("sub", "dir/x"), unix_file("ok.txt", "ok"), unix_link("twice", "../twice"),
                     unix_file("d/twice", "a file of a name a link took first"), unix_link("x/.velkin-known", "ok.txt")}}),
         {{"ok.txt", "file 644 ok"}},
         {"Skipping archive entry evil" + leads_out, "Skipping archive entry a/abs" + leads_out,
          "Skipping archive entry dot" + leads_out, "Skipping archive entry sub" + leads_out,
          "Skipping archive entry twice" + leads_out,
          "Skipping archive entry x/.velkin-known: velkin keeps that name for its own use in %I"}},
        // 4,095 bytes is the longest target a link holds: unzip fails to make
        // the others and goes on, as velkin skips them.
        {"link targets past 4 KiB",
         build_zip({{unix_file("ok.txt", "ok"), unix_link("fits", std::string(4095, 't')),
                     unix_link("long", std::string(4096, 't')), unix_link("longer", std::string(4097, 't')),
                     deflated_entry("ln", std::string(5000, 't'), made_on_unix, unix_attributes(0120777))}}),
         {{"ok.txt", "file 644 ok"}, {"fits", "link " + std::string(4095, 't')}},
         {"Skipping archive entry long" + too_long, "Skipping archive entry longer" + too_long,
          "Skipping archive entry ln" + too_long},
         "",
         "",
         true},
        {"a link target past 4 KiB whose CRC-32 is wrong",
         [] {
             raw_zip zip{{unix_file("ok.txt", "ok"), unix_link("ln", std::string(5000, 't'))}};
             // With a right checksum a target of 5,000 bytes is skipped with a warning; the wrong
             // one must turn that into a failure.
             zip.entries[1].crc ^= 1;
             return build_zip(zip);
         }(),
         {},
         {},
         "Failed to read file ln"},
        {"a link whose CRC-32 is wrong",
         [] {
             // The target is a plain sibling name, so the checksum is the only thing wrong with
             // this link.
             raw_zip zip{{unix_link("bad", "libx.so.1")}};
             zip.entries[0].crc ^= 1;
             return build_zip(zip);
         }(),
         {},
         {},
         "Failed to read file bad"},
        {"a folder name too long for a file system",
         build_zip({{unix_file(long_folder + "/deep/file.txt", "deep"), unix_file("a", "file a"),
                     unix_file("a/b", "below a file")}}),
         {{"file.txt", "file 644 deep"}, {"a", "file 644 file a"}, {"b", "file 644 below a file"}},
         {},
         "",
         "",
         true},
        {"a file name too long for a file system",
         build_zip({{unix_file("ok.txt", "ok"), unix_file("dir/" + long_file, "long")}}),
         {},
         {},
         "Unable to open destination file %I/" + long_file,
         "File name too long"},
        {"the longest archive comment", build_zip({{deflated_entry("a.txt", "after a long comment")}, std::string(65535, 'c')}),
         {{"a.txt", "file 644 after a long comment"}},
         {},
         "",
         "",
         true},
        {"ZIP64 records and bytes before the archive",
         build_zip({{deflated_entry("z.txt", std::string(5000, 'z')), stored_entry("y.bin", "y")}, "", true,
                    std::string(1000, 'p')}),
         {{"z.txt", "file 644 " + std::string(5000, 'z')}, {"y.bin", "file 644 y"}},
         {},
         "",
         "",
         true},
        {"two entries over one local record, made on Windows",
         [] {
             raw_zip zip{{stored_entry("d\\a.txt", "a", made_on_ntfs), stored_entry("d\\b.txt", "a", made_on_ntfs)}};
             // Points the second entry at the first one's local record. Both have the content "a",
             // so size and checksum agree and only the overlap is left to find. The refusal writes
             // the backslash name as d/b.txt.
             zip.entries[1].local_of = 0;
             return build_zip(zip);
         }(),
         {},
         {},
         "Refusing overlapping archive entry d/b.txt: its data overlaps another entry's"},
        {"two entries over one local record",
         [] {
             raw_zip zip{{stored_entry("a.txt", "a"), stored_entry("b.txt", "a")}};
             // The same overlap with plain names.
             zip.entries[1].local_of = 0;
             return build_zip(zip);
         }(),
         {},
         {},
         "Refusing overlapping archive entry b.txt: its data overlaps another entry's"},
        {"a local header whose data run into the next entry",
         with_local_header_running_on(build_zip({{stored_entry("a.txt", std::string(100, 'a')), stored_entry("b.txt", "b")}})),
         {},
         {},
         "Refusing overlapping archive entry a.txt: its data overlaps another entry's"},
        {"executable and read-only files",
         build_zip({{unix_file("bin/run.sh", "#!/bin/sh\n", 0100755), unix_file("bin/setuid", "s", 0104755),
                     unix_file("etc/ro.conf", "ro", 0100444), stored_entry("plain.txt", "no mode"),
                     stored_entry("fat.txt", "mode agreeing", made_on_fat, unix_attributes(0100640))}}),
         {{"run.sh", "file 755 #!/bin/sh\n"},
          {"setuid", "file 755 s"},
          {"ro.conf", "file 444 ro"},
          {"plain.txt", "file 644 no mode"},
          {"fat.txt", "file 640 mode agreeing"}},
         {},
         "",
         "",
         true},
        // unzip gives a Unix mode as it is, whatever the umask: 664 and 777 here.
        {"modes the umask takes bits from",
         build_zip({{unix_file("group.conf", "g", 0100664), unix_file("open.sh", "o", 0100777)}}),
         {{"group.conf", "file 644 g"}, {"open.sh", "file 755 o"}}},
    };
}

}  // namespace

std::vector<unzip_fixture> unzip_fixtures()
{
    std::vector<unzip_fixture> fixtures = name_fixtures();
    for (auto& fixture : method_fixtures())
        fixtures.push_back(std::move(fixture));
    return fixtures;
}

// Describes what lies directly in dir, by name: "file 644 text" for a file, "link target" for a
// link. The archive itself and names starting with .velkin- are left out. A folder that cannot be
// read sets ec and gives an empty map.
std::map<std::string, std::string> placed_in(const fs::path& dir, const std::string& archive_name)
{
    std::map<std::string, std::string> placed;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == archive_name || name.rfind(".velkin-", 0) == 0)
            continue;
        // lstat() looks at a link itself. stat() would follow it, and fail on one whose target
        // does not exist.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            placed[name] = "link " + fs::read_symlink(it->path()).string();
        } else if (S_ISREG(info.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream mode;
            // The mask keeps the setuid, setgid and sticky bits: had bin/setuid, stored as 04755,
            // kept its bit, it would show as 4755 and not the expected 755.
            mode << std::oct << (info.st_mode & 07777);
            placed[name] = "file " + mode.str() + " " + std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            // A folder lands here, so one left in the install folder shows up as a difference.
            placed[name] = "other";
        }
    }
    return placed;
}

// The first handler that fits is taken, so explained_error stands before std::exception; it alone
// brings a why. Something thrown that is neither passes through to the caller.
failure_told failure_and_why(const std::function<void()>& action)
{
    try {
        action();
    } catch (const explained_error& error) {
        return {error.what(), error.why()};
    } catch (const std::exception& error) {
        return {error.what(), ""};
    }
    return {};
}

namespace {

std::string with_folder(std::string text, const fs::path& install_dir)
{
    for (size_t at = text.find("%I"); at != std::string::npos; at = text.find("%I", at))
        text.replace(at, 2, install_dir.string());
    return text;
}

// One line for each name, in the map's sorted order, so the order in which the folder is read does
// not matter. Each description is cut at 80 bytes: with a mode of three digits, that is the first
// 71 bytes of a file's content.
std::string described(const std::map<std::string, std::string>& placed)
{
    std::string text;
    for (const auto& [name, what] : placed)
        text += "\n    " + name + ": " + what.substr(0, 80);
    return text;
}

// Keeps the order given, so warnings have to come in the order the fixture lists them.
std::string lines(const std::vector<std::string>& said)
{
    std::string text;
    for (const auto& line : said)
        text += "\n    " + line;
    return text;
}

}  // namespace

// Empty when everything matches; otherwise a block with "got" and "expected" for each part that
// differs. It goes through all four parts, so one run shows every mismatch and not only the first.
std::string differences(const unzip_fixture& fixture, const failure_told& failure,
                        const std::vector<std::string>& warnings, const fs::path& install_dir,
                        const std::string& archive_name)
{
    std::string text;
    const auto compare = [&](const std::string& what, const std::string& got, const std::string& expected) {
        if (got != expected)
            text += what + ":\n  got      " + got + "\n  expected " + expected + "\n";
    };
    compare("failure", failure.message, with_folder(fixture.failure, install_dir));
    // Unlike the failure and the warnings, the why is compared as written, without filling in %I.
    compare("why", failure.why, fixture.why);
    compare("placed", described(placed_in(install_dir, archive_name)), described(fixture.placed));
    std::vector<std::string> expected_warnings;
    for (const auto& line : fixture.warnings)
        expected_warnings.push_back(with_folder(line, install_dir));
    compare("warnings", lines(warnings), lines(expected_warnings));
    return text;
}

// umask() sets the new mask and returns the old one in a single call. The mask belongs to the
// whole process, so files that other threads create in this scope are affected too.
scoped_umask::scoped_umask(unsigned mask) : m_old(::umask(static_cast<mode_t>(mask))) {}

scoped_umask::~scoped_umask()
{
    ::umask(static_cast<mode_t>(m_old));
}
