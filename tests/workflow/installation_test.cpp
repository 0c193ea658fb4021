#include "workflow/installation.h"

#include "files/file_descriptor.h"
#include "files/staging.h"
#include "support/checks.h"
#include "support/process.h"
#include "support/scoped.h"
#include "support/unzip_fixtures.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace fs = std::filesystem;

namespace {

// A package's archive in its own folder, and an installation folder.
class InstallArchive : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(install_dir);
        fs::create_directories(archive.parent_path());
    }
    void install(const std::vector<zip_entry>& entries, const std::function<bool()>& stop = {})
    {
        write_zip(archive, entries);
        install_archive(archive, install_dir, stop, [&](const std::string& line) { warnings.push_back(line); });
    }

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
        EXPECT_TRUE(placed == c.placed) << c.what << ": " << testing::PrintToString(tree_of(install_dir));
        EXPECT_TRUE(warnings.empty()) << c.what;
    }
}

TEST_F(InstallArchive, SkipsVelkinsOwnNamesWithAWarning)
{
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
    EXPECT_EQ(warnings, (std::vector<std::string>{"Skipping archive entry .velkin-partial" + where,
                                                  "Skipping archive entry deep/.velkin-partial" + where,
                                                  "Skipping archive entry .velkin-place-abc123" + where,
                                                  "Skipping archive entry x/.velkin-unpack-Zz9" + where,
                                                  "Skipping archive entry y/.velkin-known" + where}));
}

TEST_F(InstallArchive, AFailureOrAStopPlacesNothingAndLeavesNoStaging)
{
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
    const std::string big(96 << 20, '\0');
    const stopping_case cases[] = {
        {"a broken entry after good ones", {{"a", "a"}, {"b", "b"}, raw_entry("bad", 0, "abc", "abd")}, {},
         "Failed to read file bad"},
        {"a name outside", {{"a", "a"}, {"../x", "x"}}, {}, "Refusing archive entry outside the destination: ../x"},
        {"stopped at once", {{"a", "a"}}, [] { return true; }, "Interrupted"},
        {"stopped while unpacking", {{"a", "a"}, {"big.bin", big}}, staged_bytes, "Interrupted"},
    };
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
    install(entries);
    EXPECT_EQ(fs::file_size(install_dir / "zeros.bin"), 3u << 20);

    scoped_tmpfs small(install_dir, "size=2m");
    const std::string message = failure_of([&] { install(entries); });
    const std::string start = "Not enough space in " + install_dir.string() + ": 3.0 MiB needed, ";
    EXPECT_EQ(message.substr(0, start.size()), start) << message;
    EXPECT_TRUE(fs::is_empty(install_dir));
}

TEST_F(InstallArchive, RemovesWhatKilledRunsLeftAndKeepsWhatLiveOnesHold)
{
    const fs::path dead_staging = install_dir / (std::string(staging_prefix) + "dead00");
    fs::create_directories(dead_staging / "files");
    write_file(dead_staging / "files/half", "half unpacked");
    const fs::path dead_temporary = archive.parent_path() / ".velkin-place-dead00";
    write_file(dead_temporary, "half copied");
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
        write_file(archive, fixture.archive);
        warnings.clear();
        const failure_told failure = failure_and_why(
            [&] { install_archive(archive, install_dir, {}, [&](const std::string& line) { warnings.push_back(line); }); });
        EXPECT_EQ(differences(fixture, failure, warnings, install_dir), "") << fixture.what;
        EXPECT_EQ(tree_of(install_dir).size(), fixture.placed.size()) << fixture.what << ": no staging folder left";

        if (fixture.as_unzip && have_unzip) {
            const fs::path by_unzip = tmp.path() / "unzip";
            fs::remove_all(by_unzip);
            run_process({"unzip", "-q", "-n", "-j", archive.string(), "-d", by_unzip.string()});
            EXPECT_EQ(placed_in(by_unzip), fixture.placed) << fixture.what << ", as unzip -n -j places it";
        }
    }
}

TEST_F(InstallArchive, TellsWhetherEverythingItWouldPlaceStandsThere)
{
    const auto link = [](std::string name, const std::string& target) {
        return stored_entry(std::move(name), target, made_on_unix, unix_attributes(0120777));
    };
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

    for (const char* gone : {"first", "tool", "libx.so"}) {
        SCOPED_TRACE(gone);
        fs::remove(install_dir / gone);
        EXPECT_FALSE(holds_everything_of(archive, install_dir));
        install_archive(archive, install_dir, {}, {});
        EXPECT_TRUE(holds_everything_of(archive, install_dir));
    }
    // Whatever stands under a name holds it, as for the unpacking, which keeps it.
    fs::remove(install_dir / "tool");
    fs::create_directory(install_dir / "tool");
    EXPECT_TRUE(holds_everything_of(archive, install_dir));

    // An archive that cannot be read is left to the unpacking to explain.
    write_file(archive, "not a zip");
    EXPECT_FALSE(holds_everything_of(archive, install_dir));
}
