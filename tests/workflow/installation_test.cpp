/*
 * Installs archives made for the purpose and checks what then stands in the installation folder,
 * which warnings were given and how failures read. An archive is unpacked into a staging folder
 * inside the installation folder and its files are then placed flat, under the last part of their
 * path. By default the first entry of a name wins and whatever stands there is kept; when
 * replacing, the last entry wins and takes the place of files and links. A run_placement carries
 * that choice in and the settled names out, so it is filled before the call and checked after it.
 * reinstall_archive, holds_everything_of and compare_with_archive deal with an archive that may
 * already be placed.
 */
#include "workflow/installation.h"

#include "files/file_descriptor.h"
#include "files/staging.h"
#include "support/checks.h"
#include "support/process.h"
#include "support/scoped.h"
#include "support/unzip_fixtures.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// A package's archive in its own folder, and an installation folder.
class InstallArchive : public testing::Test {
protected:
    // The archive gets a folder of its own, so install_dir holds nothing but what the installation
    // puts there.
    void SetUp() override
    {
        fs::create_directories(install_dir);
        fs::create_directories(archive.parent_path());
    }
    // Warnings are appended to the member and not cleared, so a test that installs more than once
    // sees those of all its runs. An empty `stop` never stops the installation.
    void install(const std::vector<zip_entry>& entries, const std::function<bool()>& stop = {})
    {
        write_zip(archive, entries);
        install_archive(archive, install_dir, stop, [&](const std::string& line) { warnings.push_back(line); });
    }

    // Comes before the paths, which are built from it in the order of declaration.
    scoped_temp_dir tmp;
    fs::path archive = tmp.path() / "packages" / "package.zip";
    fs::path install_dir = tmp.path() / "corvane";
    std::vector<std::string> warnings;
};

}  // namespace

TEST_F(InstallArchive, PlacesEachNameOnceFlatAndKeepsWhatIsThere)
{
    struct placing_case {
        const char* what;
        std::map<std::string, std::string> there_before;
        std::vector<zip_entry> entries;
        std::map<std::string, std::string> placed;  // the installation folder afterwards
    };
    const std::string big = random_bytes(5 << 20, 3);
    // Only the last part of a path counts, so a/readme and b/readme are one name, and the folder
    // entry c/ places nothing.
    const placing_case cases[] = {
        // The large first one is inflated long after the small second one: it still wins.
        {"the first of a name wins",
         {},
         {{"a/readme", big, zip_method_t::stored}, {"b/readme", "second"}, {"c/", ""}, {"bin/tool", "tool"}},
         {{"readme", big}, {"tool", "tool"}}},
        {"one path twice", {}, {{"x/dup", "first"}, {"x/dup", "second"}}, {{"dup", "first"}}},
        {"a file already there",
         {{"tool", "the user's"}},
         {{"bin/tool", "theirs"}, {"other/tool", "other"}, {"new", "new"}},
         {{"tool", "the user's"}, {"new", "new"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(install_dir);
        fs::create_directories(install_dir);
        for (const auto& [name, content] : c.there_before)
            write_file(install_dir / name, content);
        install(c.entries);
        std::map<std::string, std::string> placed;
        for (const auto& entry : fs::directory_iterator(install_dir)) {
            placed[entry.path().filename().string()] = read_file(entry.path());
            EXPECT_EQ(fs::hard_link_count(entry.path()), 1u) << c.what;  // the staging folder's name is gone
        }
        // The whole maps are compared, so a name too many fails as well as a missing one. On a
        // mismatch the tree is printed instead of megabytes of content.
        EXPECT_TRUE(placed == c.placed) << c.what << ": " << testing::PrintToString(tree_of(install_dir));
        // By default, keeping a file and passing over the second entry of a name are both silent.
        EXPECT_TRUE(warnings.empty()) << c.what;
    }
}

TEST_F(InstallArchive, SkipsVelkinsOwnNamesWithAWarning)
{
    // Names are judged by their last part, in whatever folder of the archive they stand.
    // .velkin-partial must match in full, so .velkin-partial.txt is ordinary, and velkin-place-x
    // lacks the leading dot.
    install({{".velkin-partial", "would block every later download"},
             {"deep/.velkin-partial", "x"},
             {".velkin-place-abc123", "would be swept"},
             {"x/.velkin-unpack-Zz9", "would be swept"},
             {"y/.velkin-known", "would stand for velkin's records"},
             {".velkin-partial.txt", "an ordinary name"},
             {"velkin-place-x", "an ordinary name"},
             {"ok", "ok"}});
    EXPECT_EQ(tree_of(install_dir), (std::vector<std::string>{".velkin-partial.txt", "ok", "velkin-place-x"}));
    const std::string where = ": velkin keeps that name for its own use in " + install_dir.string();
    // One line for each skipped entry, in archive order and with its full path in the archive.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Skipping archive entry .velkin-partial" + where,
                                                  "Skipping archive entry deep/.velkin-partial" + where,
                                                  "Skipping archive entry .velkin-place-abc123" + where,
                                                  "Skipping archive entry x/.velkin-unpack-Zz9" + where,
                                                  "Skipping archive entry y/.velkin-known" + where}));
}

TEST_F(InstallArchive, AFailureOrAStopPlacesNothingAndLeavesNoStaging)
{
    // Used as a stop: it turns true once big.bin has its first bytes in the staging folder, so the
    // interruption comes with files already unpacked. It searches recursively because the staging
    // folder lies inside install_dir.
    const auto staged_bytes = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(install_dir))
            if (entry.is_regular_file() && entry.path().filename() == "big.bin" && entry.file_size() > 0)
                return true;
        return false;
    };
    struct stopping_case {
        const char* what;
        std::vector<zip_entry> entries;
        std::function<bool()> stop;
        std::string message;
    };
    // Zeros keep the archive small, while 96 MiB take long enough to write for the stop to be
    // asked in between.
    const std::string big(96 << 20, '\0');
    // A path leading outside refuses the whole archive, good entries included, whereas one of
    // velkin's own names costs only its entry.
    const stopping_case cases[] = {
        {"a broken entry after good ones", {{"a", "a"}, {"b", "b"}, raw_entry("bad", 0, "abc", "abd")}, {},
         "Failed to read file bad"},
        {"a name outside", {{"a", "a"}, {"../x", "x"}}, {}, "Refusing archive entry outside the destination: ../x"},
        {"stopped at once", {{"a", "a"}}, [] { return true; }, "Interrupted"},
        {"stopped while unpacking", {{"a", "a"}, {"big.bin", big}}, staged_bytes, "Interrupted"},
    };
    // The folder is not emptied between cases: each has to leave it empty itself.
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { install(c.entries, c.stop); }), c.message) << c.what;
        EXPECT_TRUE(fs::is_empty(install_dir)) << c.what << ": " << testing::PrintToString(tree_of(install_dir));
    }
}

TEST_F(InstallArchive, AsksForTheUnpackedSizeOnceInTheInstallationFolder)
{
    // 3 MiB unpacked, a few KiB to download.
    const std::vector<zip_entry> entries = {{"zeros.bin", std::string(3 << 20, '\0')}};
    scoped_tmpfs roomy(install_dir, "size=5m");  // once fits, twice would not
    if (!roomy.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // The staged file is moved, not copied, into place, so its 3 MiB are needed once.
    install(entries);
    EXPECT_EQ(fs::file_size(install_dir / "zeros.bin"), 3u << 20);

    // Mounted over the first one at the same folder, so zeros.bin is hidden and the folder starts
    // out empty again. The two are unmounted in reverse order.
    scoped_tmpfs small(install_dir, "size=2m");
    const std::string message = failure_of([&] { install(entries); });
    // Compared only up to the size needed; the free size that follows is left open.
    const std::string start = "Not enough space in " + install_dir.string() + ": 3.0 MiB needed, ";
    EXPECT_EQ(message.substr(0, start.size()), start) << message;
    EXPECT_TRUE(fs::is_empty(install_dir));
}

// 6,000 files of 1,700 bytes: 9.7 MiB of bytes, 23.4 MiB in a tmpfs's 4 KiB blocks,
// 23.8 MiB with a block for each of the staging's small folders (101 at most).
TEST_F(InstallArchive, CountsTheFilesInWholeBlocksAndSaysWhyAWriteFailed)
{
    std::vector<zip_entry> entries;
    // Counting from 10000 gives names of equal length, f10000.txt to f15999.txt, which all begin
    // with "f1". The check of the failed write's message relies on that.
    for (int i = 0; i < 6000; ++i)
        entries.push_back({"d/f" + std::to_string(10000 + i) + ".txt", std::string(1700, 'x')});
    {
        // 16 MiB would hold the 9.7 MiB of bytes but not the 23.4 MiB of blocks, so a check that
        // only added up file sizes would let this through.
        scoped_tmpfs small(install_dir, "size=16m");
        if (!small.mounted())
            GTEST_SKIP() << "mounting a tmpfs and a ramfs needs root";
        EXPECT_EQ(failure_of([&] { install(entries); }),
                  "Not enough space in " + install_dir.string() + ": 23.8 MiB needed, 16.0 MiB free");
        EXPECT_TRUE(fs::is_empty(install_dir));
        // Unpacked without the check, a file that finds no room says why.
        const failure_told failure = failure_and_why([&] {
            place_staged(unpack_in_staging(archive_source{archive}, install_dir, {}, {}), install_dir, {});
        });
        // Which file finds the space used up is left open, so only the start is compared. The
        // message names the place in install_dir where the file was to go, not its path in the
        // staging folder.
        const std::string start = "Failed to write file " + install_dir.string() + "/f1";
        EXPECT_EQ(failure.message.substr(0, start.size()), start) << failure.message;
        EXPECT_EQ(failure.why, "No space left on device");
        EXPECT_TRUE(fs::is_empty(install_dir)) << "no staging folder left";
    }
    {
        // Room for the blocks, not for the files: each takes an inode (placed
        // by a rename, never a second name), the staging folder three and its
        // small folders 101 at most.
        scoped_tmpfs few(install_dir, "size=64m,nr_inodes=6104");
        // The tmpfs's own root folder takes one of the 6104, which leaves 6103. Needed are 6000
        // for the files, 3 for the staging folder and 101 for its small folders, 6104 in all.
        EXPECT_EQ(failure_of([&] { install(entries); }),
                  "Not enough inodes in " + install_dir.string() + ": 6104 needed, 6103 free");
        EXPECT_TRUE(fs::is_empty(install_dir));
    }
    {
        // One inode more than above leaves exactly the 6104 needed, and that is enough.
        scoped_tmpfs enough(install_dir, "size=64m,nr_inodes=6105");
        install(entries);
        EXPECT_EQ(tree_of(install_dir).size(), 6000u);
    }
    // A file system that tells no size (ramfs) is not checked: all of it is placed.
    scoped_mount unsized(install_dir, "ramfs", "");
    // A tmpfs could be mounted above, so a ramfs that cannot be is a failure here and no reason to
    // skip.
    ASSERT_TRUE(unsized.mounted());
    install(entries);
    EXPECT_EQ(tree_of(install_dir).size(), 6000u);
    EXPECT_EQ(read_file(install_dir / "f15999.txt"), std::string(1700, 'x'));
}

TEST_F(InstallArchive, RemovesWhatKilledRunsLeftAndKeepsWhatLiveOnesHold)
{
    // Only a folder with the staging prefix that no staging_folder object holds, as a killed run
    // would leave it.
    const fs::path dead_staging = install_dir / (std::string(staging_prefix) + "dead00");
    fs::create_directories(dead_staging / "files");
    write_file(dead_staging / "files/half", "half unpacked");
    // This one lies in the archive's folder, not in install_dir: an installation clears leftovers
    // in both.
    const fs::path dead_temporary = archive.parent_path() / ".velkin-place-dead00";
    write_file(dead_temporary, "half copied");
    // Has to stay in scope until the checks below; while the object lives, its folder counts as in
    // use and must not be removed.
    const staging_folder live(install_dir);

    install({{"tool", "tool"}});
    EXPECT_FALSE(fs::exists(dead_staging));
    EXPECT_FALSE(fs::exists(dead_temporary));
    EXPECT_TRUE(fs::is_directory(live.files()));
    EXPECT_EQ(read_file(install_dir / "tool"), "tool");
}

TEST_F(InstallArchive, PlacesWhatUnzipPlacesAndRefusesWhatItMustNot)
{
    const scoped_umask umask(022);
    const bool have_unzip = fs::exists("/usr/bin/unzip");
    for (const auto& fixture : unzip_fixtures()) {
        fs::remove_all(install_dir);
        fs::create_directories(install_dir);
        // The fixture's bytes are written as they are. install() would build a new zip from
        // entries and lose whatever is peculiar to them.
        write_file(archive, fixture.archive);
        // Emptied for each fixture, because the warnings are compared with what that fixture
        // expects.
        warnings.clear();
        const failure_told failure = failure_and_why(
            [&] { install_archive(archive, install_dir, {}, [&](const std::string& line) { warnings.push_back(line); }); });
        // An empty string means that failure, warnings and placed files are all as the fixture
        // says.
        EXPECT_EQ(differences(fixture, failure, warnings, install_dir), "") << fixture.what;
        EXPECT_EQ(tree_of(install_dir).size(), fixture.placed.size()) << fixture.what << ": no staging folder left";

        // The same expectation is held against the real unzip where it is installed, but only for
        // fixtures marked as behaving alike.
        if (fixture.as_unzip && have_unzip) {
            const fs::path by_unzip = tmp.path() / "unzip";
            fs::remove_all(by_unzip);
            // -n never overwrites and -j drops the folders, which are the default rules here:
            // flat, and the first of a name stays. The target was removed just before, so nothing
            // of an earlier fixture is there to be kept.
            run_process({"unzip", "-q", "-n", "-j", archive.string(), "-d", by_unzip.string()});
            EXPECT_EQ(placed_in(by_unzip), fixture.placed) << fixture.what << ", as unzip -n -j places it";
        }
    }
}

TEST_F(InstallArchive, TellsWhetherEverythingItWouldPlaceStandsThere)
{
    // In a zip made on Unix, a symbolic link is an entry whose mode has the link type (0120000)
    // and whose content is the target.
    const auto link = [](std::string name, const std::string& target) {
        return stored_entry(std::move(name), target, made_on_unix, unix_attributes(0120777));
    };
    // Three names are to be placed: first, tool and libx.so. The archive holds no libx.so.1, so
    // that link dangles, and yet it has to count as standing there.
    raw_zip zip;
    zip.entries = {
        stored_entry("a/first", "one"),          stored_entry("b/first", "a second of the name"),
        deflated_entry("bin/tool", "tool"),      stored_entry("docs/", ""),
        link("lib/libx.so", "libx.so.1"),         link("away", "../../etc/passwd"),
        link("long", std::string(5000, 't')),
        stored_entry("x/.velkin-known", "hers"),  stored_entry("z/.velkin-partial", "his"),
    };
    write_file(archive, build_zip(zip));
    EXPECT_FALSE(holds_everything_of(archive, install_dir));  // nothing placed yet
    install_archive(archive, install_dir, {}, {});
    // What is skipped (the second of a name, a link leading away or too long, velkin's own names) is never missing.
    EXPECT_TRUE(holds_everything_of(archive, install_dir));

    // Each placed name is taken away in turn. A single missing one must be noticed, and installing
    // again must put it back beside those that were kept.
    for (const char* gone : {"first", "tool", "libx.so"}) {
        SCOPED_TRACE(gone);
        fs::remove(install_dir / gone);
        EXPECT_FALSE(holds_everything_of(archive, install_dir));
        install_archive(archive, install_dir, {}, {});
        EXPECT_TRUE(holds_everything_of(archive, install_dir));
    }
    // Whatever stands under a name holds it, as for the unpacking, which keeps it.
    fs::remove(install_dir / "tool");
    // Only the name is asked about here, not the kind of thing or its content.
    fs::create_directory(install_dir / "tool");
    EXPECT_TRUE(holds_everything_of(archive, install_dir));

    // An archive that cannot be read is left to the unpacking to explain.
    write_file(archive, "not a zip");
    EXPECT_FALSE(holds_everything_of(archive, install_dir));
}

namespace {

// What stands under "tool" in the installation folder before an archive
// holding bin/tool is installed.
enum class before_t { nothing, file, link_to_a_file_elsewhere, folder, fifo };

struct overwrite_case {
    const char* what;
    bool overwrite;
    before_t before;
    bool placed_earlier_in_the_run;
    std::string tool_after;  // the file under "tool", or "" when it is not a regular file
    const char* told;  // how what stands under "tool" (%T) is kept, when that is said
    bool a_package_of_the_run = false;  // "tool" is the name of one of the run's packages
};

// Lets GoogleTest show a case by its label instead of dumping the struct's bytes.
void PrintTo(const overwrite_case& c, std::ostream* os) { *os << c.what; }

// Takes over the fixture's folders and helpers, and each case runs on a fresh object with folders
// of its own.
class InstallArchiveOverwriting : public InstallArchive, public testing::WithParamInterface<overwrite_case> {};

// lstat does not follow links, so a link gives its own inode and not its target's. Where nothing
// stands the answer is 0, which lets the callers compare before and after without a special case.
uint64_t inode_of(const fs::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
}

}  // namespace

TEST_P(InstallArchiveOverwriting, ReplacesFilesAndLinksByOneRenameAndNothingElse)
{
    const overwrite_case& c = GetParam();
    const fs::path tool = install_dir / "tool", elsewhere = tmp.path() / "elsewhere";
    switch (c.before) {
    case before_t::nothing: break;
    case before_t::file: write_file(tool, "old tool"); break;
    case before_t::link_to_a_file_elsewhere:
        // Outside install_dir, so that writing through the link instead of replacing it would show
        // in this file.
        write_file(elsewhere, "the user's own");
        fs::create_symlink(elsewhere, tool);
        break;
    case before_t::folder:
        fs::create_directory(tool);
        write_file(tool / "inside", "kept");
        break;
    case before_t::fifo: ASSERT_EQ(::mkfifo(tool.c_str(), 0600), 0); break;
    }
    // The archive has no such entry. Replacing must not clear away files merely because the new
    // package lacks them.
    write_file(install_dir / "old-only", "of the older release");
    // A folder under one of velkin's own names: the entry x/.velkin-partial must neither replace
    // it nor land inside it.
    fs::create_directory(install_dir / ".velkin-partial");
    // A program running from the old file keeps it.
    const file_descriptor running(::open(tool.c_str(), O_RDONLY | O_NONBLOCK));
    const uint64_t old_inode = inode_of(tool);

    // Replacing, the last of a name stands, as unzip -o -j leaves it; else the first, as unzip -n -j.
    write_zip(archive, {{"other/tool", "first of the name"}, {"x/.velkin-partial", "never placed"}, {"bin/tool", "new tool"}});
    run_placement run;
    run.overwrite = c.overwrite;
    // There are two separate reasons to leave "tool" alone: a file placed earlier in the run, or
    // the name of one of the run's packages.
    if (c.placed_earlier_in_the_run)
        run.placed.insert("tool");
    if (c.a_package_of_the_run)
        run.packages.insert("tool");
    install_archive(archive, install_dir, {}, [&](const std::string& line) { warnings.push_back(line); }, run);

    // symlink_status looks at the link itself, so a link that was kept yields "" even though it
    // leads to a regular file.
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(tool)) ? read_file(tool) : "", c.tool_after);
    // In archive order; what is kept is told where the last entry of its name stands.
    std::vector<std::string> expected = {
        "Skipping archive entry x/.velkin-partial: velkin keeps that name for its own use in " + install_dir.string()};
    // `told` is "" and never null when nothing is said. Otherwise %T becomes the full path, which
    // is known only once the temporary folder exists. The line comes second because bin/tool, the
    // last entry of its name, follows x/.velkin-partial.
    if (*c.told) {
        std::string line = c.told;
        expected.push_back(line.replace(line.find("%T"), 2, tool.string()));
    }
    EXPECT_EQ(warnings, expected);
    // Later packages of the run leave it (a package's name, for its archive, whatever stands there).
    EXPECT_EQ(run.placed.count("tool") + run.packages.count("tool"), 1u);
    EXPECT_EQ(read_file(install_dir / "old-only"), "of the older release");
    EXPECT_TRUE(fs::is_empty(install_dir / ".velkin-partial"));
    if (c.before == before_t::link_to_a_file_elsewhere) {
        EXPECT_EQ(read_file(elsewhere), "the user's own");
    }
    if (c.before == before_t::folder) {
        EXPECT_EQ(read_file(tool / "inside"), "kept");
    }
    if (c.before == before_t::file && c.tool_after == "new tool") {
        // A new inode shows that another file took the name and the old one was not written into.
        // The number cannot have been reused, since `running` still holds the old file open.
        EXPECT_NE(inode_of(tool), old_inode);
        char buffer[16] = {};
        // "old tool" is 8 bytes long, and the zeroed buffer of 16 leaves the terminator that
        // std::string needs.
        EXPECT_EQ(::pread(running.get(), buffer, sizeof buffer, 0), 8);
        EXPECT_EQ(std::string(buffer), "old tool");
    }
    for (const auto& entry : fs::directory_iterator(install_dir))
        EXPECT_EQ(entry.path().filename().string().rfind(".velkin-unpack-", 0), std::string::npos);
}

// After the label come overwrite, what stood there, whether it was placed earlier in the run, the
// content afterwards and the line told. Where a line is told, overwrite is set: by default,
// keeping is silent. "new tool" comes from the last entry of the name and "first of the name" from
// the first, so the content also shows which entry won.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallArchiveOverwriting,
    testing::Values(
        overwrite_case{"nothing there", true, before_t::nothing, false, "new tool", ""},
        overwrite_case{"nothing there, by default", false, before_t::nothing, false, "first of the name", ""},
        overwrite_case{"a file, kept by default", false, before_t::file, false, "old tool", ""},
        overwrite_case{"a file, replaced", true, before_t::file, false, "new tool", ""},
        overwrite_case{"a link, replaced by the file", true, before_t::link_to_a_file_elsewhere, false, "new tool", ""},
        overwrite_case{"a link, kept by default", false, before_t::link_to_a_file_elsewhere, false, "", ""},
        overwrite_case{"a folder, kept with a warning", true, before_t::folder, false, "",
                       "Keeping the folder %T: only files are replaced"},
        overwrite_case{"a folder, kept without one by default", false, before_t::folder, false, "", ""},
        overwrite_case{"a FIFO, kept with a warning", true, before_t::fifo, false, "",
                       "Keeping the special file %T: only files are replaced"},
        overwrite_case{"a FIFO, kept without one by default", false, before_t::fifo, false, "", ""},
        overwrite_case{"placed earlier in the run", true, before_t::file, true, "old tool", ""},
        // Another package of the run (the next, or an earlier one) is named "tool": its archive stands there.
        overwrite_case{"the archive of a package of the run, kept with a warning", true, before_t::file, false,
                       "old tool", "Keeping the package %T: files never replace the run's packages", true},
        overwrite_case{"the name of a package of the run not fetched yet, left to it with a warning", true,
                       before_t::nothing, false, "", "Keeping the package %T: files never replace the run's packages",
                       true},
        overwrite_case{"the archive of a package of the run, kept by default", false, before_t::file, false,
                       "old tool", "", true},
        overwrite_case{"the name of a package of the run not fetched yet, left to it by default", false,
                       before_t::nothing, false, "", "", true}),
    [](const testing::TestParamInfo<overwrite_case>& info) {
        // GoogleTest allows only letters, digits and underscores here, so "a file, replaced"
        // becomes a_file__replaced. The labels must still differ after that, as test names have to
        // be unique.
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(InstallArchive, AgainOverItsOwnFilesReplacesOnlyWhatDiffers)
{
    // 0100644 marks a regular file with mode 0644, so file and link entries differ by type as well
    // as content.
    const auto file = [](std::string name, const std::string& content) {
        return stored_entry(std::move(name), content, made_on_unix, unix_attributes(0100644));
    };
    raw_zip zip;
    zip.entries = {file("d/a", "alpha"), file("d/b", "bravo"), file("d/c", "charlie"),
                   stored_entry("l", "a", made_on_unix, unix_attributes(0120777))};
    write_file(archive, build_zip(zip));
    install_archive(archive, install_dir, {}, {});
    // A file placed anew gets another inode, while one left alone keeps its own, so comparing two
    // of these snapshots tells which names were renewed.
    const auto inodes = [&] {
        std::map<std::string, uint64_t> found;
        for (const char* name : {"a", "b", "c", "l"})
            found[name] = inode_of(install_dir / name);
        return found;
    };

    struct again_case {
        const char* what;
        bool overwrite;
        std::function<void()> meanwhile;
        std::vector<std::string> renewed;  // the names whose file was placed again
        std::vector<std::string> told;     // the warnings
    };
    const std::string folder_kept = "Keeping the folder " + (install_dir / "c").string() + ": only files are replaced";
    // The cases build on each other and their order matters. "BRAVO" is written in the third,
    // where the default keeps it, and is put right in the fourth, which changes nothing itself.
    // The folder put in place of "c" likewise stays until the end. A file "a" in place of the link
    // "l" is replaced although its content equals the link's target, so the kind counts too.
    const again_case cases[] = {
        {"all as placed", true, [] {}, {}, {}},
        {"one missing, by default", false, [&] { fs::remove(install_dir / "c"); }, {"c"}, {}},
        {"other bytes of the same size, by default", false, [&] { write_file(install_dir / "b", "BRAVO"); }, {}, {}},
        {"other bytes of the same size", true, [] {}, {"b"}, {}},
        {"another size", true, [&] { write_file(install_dir / "a", "alphabet"); }, {"a"}, {}},
        {"the link leading to another sibling", true,
         [&] {
             fs::remove(install_dir / "l");
             fs::create_symlink("b", install_dir / "l");
         },
         {"l"},
         {}},
        {"a file where the link was", true,
         [&] {
             fs::remove(install_dir / "l");
             write_file(install_dir / "l", "a");
         },
         {"l"},
         {}},
        // What cannot be replaced is told on every run that asks to replace.
        {"a folder where a file was, nothing else to replace", true,
         [&] {
             fs::remove(install_dir / "c");
             fs::create_directory(install_dir / "c");
         },
         {},
         {folder_kept}},
        {"a folder, and a file to replace", true, [&] { write_file(install_dir / "a", "ALPHA"); }, {"a"}, {folder_kept}},
        {"a folder, by default", false, [] {}, {}, {}},
    };
    for (const auto& c : cases) {
        c.meanwhile();
        // Taken after `meanwhile`, so its own changes do not count as renewals. A file it removed
        // has inode 0 here, and putting it back shows as a change.
        const auto before = inodes();
        // A new run for each case, because names recorded by an earlier one would be left alone as
        // already placed.
        run_placement run;
        run.overwrite = c.overwrite;
        std::vector<std::string> told;
        reinstall_archive(archive, install_dir, {}, [&](const std::string& line) { told.push_back(line); }, run);
        EXPECT_EQ(told, c.told) << c.what;
        const auto after = inodes();
        // Every name is checked both ways: replacing a file that did not differ fails just like
        // missing one that did.
        for (const auto& [name, inode] : after) {
            const bool renewed = std::find(c.renewed.begin(), c.renewed.end(), name) != c.renewed.end();
            EXPECT_EQ(inode != before.at(name), renewed) << c.what << ": " << name;
        }
        // All four names are recorded even when nothing had to be placed, so later packages of the
        // run leave them alone.
        EXPECT_EQ(std::set<std::string>(run.placed.begin(), run.placed.end()),
                  (std::set<std::string>{"a", "b", "c", "l"}))
            << c.what;
    }
    EXPECT_EQ(read_file(install_dir / "a"), "alpha");
    EXPECT_EQ(read_file(install_dir / "b"), "bravo");
    EXPECT_EQ(fs::read_symlink(install_dir / "l"), "a");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_dir))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "l"}));  // no staging folder left
}

TEST_F(InstallArchive, StoppedWhileReplacingLeavesEveryNameWhole)
{
    // The two contents differ, so the stop below turns true only for a's own new content.
    const std::string first = random_bytes(1 << 20, 1), second = random_bytes(1 << 20, 2);
    for (const char* name : {"a", "b", "c"})
        write_file(install_dir / name, "old " + std::string(name));
    write_zip(archive, {{"a", first}, {"b", second}, {"c", first}});
    run_placement run;
    run.overwrite = true;
    // Told to stop once the first file stands replaced.
    const auto stop = [&] { return read_file(install_dir / "a") == first; };
    // What was already replaced is not taken back: "a" stays new while "b" and "c" stay old. None
    // of them is half written, as each changes in one step.
    EXPECT_EQ(failure_of([&] { install_archive(archive, install_dir, stop, {}, run); }), "Interrupted");
    EXPECT_TRUE(read_file(install_dir / "a") == first);
    EXPECT_EQ(read_file(install_dir / "b"), "old b");
    EXPECT_EQ(read_file(install_dir / "c"), "old c");
    EXPECT_EQ(tree_of(install_dir), (std::vector<std::string>{"a", "b", "c"}));  // no staging folder left
}

TEST_F(InstallArchive, WhatCannotBeReplacedIsToldInTheSameOrderOnEveryRun)
{
    // Of a name twice in the archive the last entry is the one replacing
    // places: the line comes where that entry stands, on every run.
    write_zip(archive, {{"a/one", "1"}, {"a/two", "2"}, {"a/three", "3"}, {"b/one", "1 again"}});
    // Folders under all three names, so that nothing can be replaced and each name has its line.
    for (const char* name : {"one", "two", "three"})
        fs::create_directory(install_dir / name);
    const auto kept = [&](const char* name) {
        return "Keeping the folder " + (install_dir / name).string() + ": only files are replaced";
    };
    // "one" comes last, not first: a/one is passed over, and b/one stands after a/three in the
    // archive.
    const std::vector<std::string> expected = {kept("two"), kept("three"), kept("one")};
    std::vector<std::string> first, again;
    run_placement run;
    run.overwrite = true;
    install_archive(archive, install_dir, {}, [&](const std::string& line) { first.push_back(line); }, run);
    // Not the first run's object, whose `placed` has been filled by now and would settle these
    // names in advance.
    run_placement rerun;
    rerun.overwrite = true;
    // The second pass goes through reinstall_archive, which compares first, and must still give
    // the same lines in the same order as the plain installation.
    reinstall_archive(archive, install_dir, {}, [&](const std::string& line) { again.push_back(line); }, rerun);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(again, expected);
}

TEST_F(InstallArchive, ReplacingLeavesTheLastOfANameAsUnzipOverwritingDoes)
{
    write_zip(archive, {{"a/readme", "first"}, {"b/readme", "last"}});
    write_file(install_dir / "readme", "older");
    run_placement run;
    run.overwrite = true;
    install_archive(archive, install_dir, {}, {}, run);
    EXPECT_EQ(read_file(install_dir / "readme"), "last");
    // Compared with the entry that stands, a re-run finds nothing to replace.
    const auto found = compare_with_archive(archive, install_dir, run_placement{true, {}, {}}, {});
    // The comparison may give no answer at all, so that is ruled out before its fields are read.
    ASSERT_TRUE(found);
    // The two entries share one name, which is listed once.
    EXPECT_EQ(std::vector<std::string>(found->names.begin(), found->names.end()), (std::vector<std::string>{"readme"}));
    EXPECT_TRUE(found->to_place.empty());
    if (fs::exists("/usr/bin/unzip")) {
        const fs::path by_unzip = tmp.path() / "unzip";
        // -o overwrites without asking, so the entry unpacked last stays, the counterpart of -n
        // for the default rules.
        run_process({"unzip", "-q", "-o", "-j", archive.string(), "-d", by_unzip.string()});
        EXPECT_EQ(read_file(by_unzip / "readme"), "last");
    }
}
