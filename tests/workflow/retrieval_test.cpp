#include "workflow/retrieval.h"

#include "repository/session.h"

#include "support/checks.h"
#include "support/azurite.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// One package fetched over a session of its own, as one run would.
void fetch_package(const std::string& package_name, const workflow_console& console = {})
{
    repository_session session;
    get_product(session, package_name, "", console);
}

}  // namespace

TEST(LinuxPaths, FollowHome)
{
    {
        scoped_env home("HOME", "/home/someone");
        EXPECT_EQ(linux_home_path(), fs::path("/home/someone"));
        EXPECT_EQ(linux_install_path(), fs::path("/home/someone/corvane"));
    }
    {
        scoped_env home("HOME", "");
        EXPECT_EQ(linux_install_path(), fs::path("corvane"));
    }
    scoped_env home("HOME", std::nullopt);
    EXPECT_THROW(linux_home_path(), std::runtime_error);
}

class RetrievalAzurite : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        azurite_instance& azurite = azurite_instance::shared();
        account = azurite.fresh_account();
        scoped_temp_dir files;
        write_zip(files.path() / "pkg.zip", {{"bin/tool", "tool v1"},
                                             {"docs/", ""},
                                             {"docs/readme.txt", "first readme"},
                                             {"other/readme.txt", "second readme"},
                                             {"setup.sh", "#!/bin/sh\n"}});
        write_zip(files.path() / "pkg2.zip", {{"bin/tool", "tool v2"}, {"notes.txt", "notes"}});
        write_zip(files.path() / "escape.zip", {{"../../outside.txt", "x"}});
        write_zip(files.path() / "reserved.zip", {{"\x1b[2J/.velkin-partial", "x"}, {"kept.txt", "kept"}});
        sas = azurite.seed({account,
                            {{"cvn-sdk-deb-amd64.zip", (files.path() / "pkg.zip").string(), ""},
                             {"cvn-sdk-deb-amd64-2.zip", (files.path() / "pkg2.zip").string(), ""},
                             {"nested/cvn-gpu-base-deb-amd64.zip", (files.path() / "pkg2.zip").string(), ""},
                             {"cvn-sdk-deb-amd64.txt", "", "not an archive"},
                             {"escape.zip", (files.path() / "escape.zip").string(), ""},
                             {"reserved.zip", (files.path() / "reserved.zip").string(), ""}}});
    }
    static std::string account, sas;

    scoped_temp_dir home;
    scoped_temp_dir tmp;
    scoped_env home_env{"HOME", home.path().string()};
    scoped_env tmp_env{"TMPDIR", tmp.path().string()};
    scoped_env endpoint{"VELKIN_BLOB_ENDPOINT", azurite_instance::shared().endpoint(account)};
    scoped_env token{"VELKIN_SAS_TOKEN", sas};
    fs::path corvane = home.path() / "corvane";
};
std::string RetrievalAzurite::account, RetrievalAzurite::sas;

TEST_F(RetrievalAzurite, PlacesTheArchiveAndItsFilesFlat)
{
    fetch_package("cvn-sdk-deb-amd64.zip");
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"cvn-sdk-deb-amd64.zip", "readme.txt", "setup.sh", "tool"}));
    EXPECT_EQ(read_file(corvane / "readme.txt"), "first readme");  // the first of two alike is placed
    EXPECT_TRUE(tree_of(tmp.path()).empty());                      // the temporary directory is not used

    // A second package keeps what is there already.
    fetch_package("cvn-sdk-deb-amd64-2.zip");
    EXPECT_EQ(read_file(corvane / "tool"), "tool v1");
    EXPECT_EQ(read_file(corvane / "notes.txt"), "notes");
    EXPECT_TRUE(tree_of(tmp.path()).empty());
}

TEST_F(RetrievalAzurite, CreatesOneFolderLevelForANestedName)
{
    // Only the archive's own folder is made: on a first run its parent is missing.
    EXPECT_NE(failure_of([] { fetch_package("nested/cvn-gpu-base-deb-amd64.zip"); }), "(no failure)");
    EXPECT_FALSE(fs::exists(corvane));
    fs::create_directory(corvane);
    fetch_package("nested/cvn-gpu-base-deb-amd64.zip");
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"nested/", "nested/cvn-gpu-base-deb-amd64.zip", "notes.txt", "tool"}));
}

TEST_F(RetrievalAzurite, AnArchiveThatIsNotAZipStaysAndNothingElse)
{
    const fs::path archive = corvane / "cvn-sdk-deb-amd64.txt";
    EXPECT_EQ(failure_of([] { fetch_package("cvn-sdk-deb-amd64.txt"); }), "Unable to open ZIP archive " + archive.string());
    EXPECT_EQ(read_file(archive), "not an archive");
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"cvn-sdk-deb-amd64.txt"}));  // no staging folder
    EXPECT_TRUE(tree_of(tmp.path()).empty());
}

TEST_F(RetrievalAzurite, AHostileArchiveWritesNothingOutside)
{
    EXPECT_EQ(failure_of([] { fetch_package("escape.zip"); }),
              "Refusing archive entry outside the destination: ../../outside.txt");
    EXPECT_FALSE(fs::exists(tmp.path() / "outside.txt"));
    EXPECT_TRUE(tree_of(tmp.path()).empty());
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"escape.zip"}));
}

TEST_F(RetrievalAzurite, AFailedDownloadKeepsTheEarlierArchive)
{
    fs::create_directory(corvane);
    write_file(corvane / "gone.zip", "archive of an earlier run");
    EXPECT_EQ(failure_of([] { fetch_package("gone.zip"); }), "Failed to download blob.");
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"gone.zip"}));  // no partial file left
    EXPECT_EQ(read_file(corvane / "gone.zip"), "archive of an earlier run");
    EXPECT_TRUE(tree_of(tmp.path()).empty());
}

TEST_F(RetrievalAzurite, WhatAKilledRunLeftGoesBeforeTheDownload)
{
    // A staging folder and a placement temporary that no live run holds:
    // on a tight disk they would fail the download's free-space check.
    fs::create_directories(corvane / ".velkin-unpack-Ab12Cd" / "files");
    write_file(corvane / ".velkin-unpack-Ab12Cd" / "owner", "");
    write_file(corvane / ".velkin-unpack-Ab12Cd" / "files" / "big.bin", std::string(1 << 20, 'x'));
    write_file(corvane / ".velkin-place-Xy34Zw", "half a file");
    EXPECT_EQ(failure_of([] { fetch_package("gone.zip"); }), "Failed to download blob.");
    EXPECT_EQ(tree_of(corvane), std::vector<std::string>{});
}

TEST_F(RetrievalAzurite, RefusesBeforeCreatingAnything)
{
    struct refusal_case {
        const char* what;
        std::function<void()> arrange;
        std::string package;
        std::string message;
    };
    const refusal_case cases[] = {
        {"parent step", [] {}, "../escape.zip", "Refusing package name outside the installation directory: ../escape.zip"},
        {"absolute", [] {}, "/etc/passwd", "Refusing package name outside the installation directory: /etc/passwd"},
        {"install folder is a file", [this] { write_file(corvane, "a file"); }, "cvn-sdk-deb-amd64.zip",
         "filesystem error: cannot create directory: File exists [" + corvane.string() + "]"},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(failure_of([&] { fetch_package(c.package); }), c.message) << c.what;
        EXPECT_TRUE(tree_of(tmp.path()).empty()) << c.what;
    }
    {
        scoped_env unset("HOME", std::nullopt);
        EXPECT_EQ(failure_of([] { fetch_package("cvn-sdk-deb-amd64.zip"); }),
                  "HOME is not set: cannot find the installation directory");
    }
    // Nor is a temporary directory needed.
    fs::remove(corvane);
    scoped_env missing_tmp("TMPDIR", (tmp.path() / "missing").string());
    EXPECT_EQ(failure_of([] { fetch_package("cvn-sdk-deb-amd64.zip"); }), "(no failure)");
    EXPECT_TRUE(fs::exists(corvane / "cvn-sdk-deb-amd64.zip"));
}

TEST_F(RetrievalAzurite, AnEntryNamedLikeVelkinsOwnIsSkippedWithAWarning)
{
    std::vector<std::string> warnings;
    workflow_console console;
    console.warn = [&](const std::string& line) { warnings.push_back(line); };
    fetch_package("reserved.zip", console);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Skipping archive entry \x1b[2J/.velkin-partial: velkin keeps that name "
                                                  "for its own use in " + corvane.string()}));
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"kept.txt", "reserved.zip"}));
}

TEST_F(RetrievalAzurite, APlaceThatCannotTakeTheArchiveFailsBeforeTheDownload)
{
    fs::create_directories(corvane / "cvn-sdk-deb-amd64.zip" / "a folder");
    const std::string too_long = "cvn-sdk-deb-amd64-" + std::string(300, 'x') + ".zip";
    for (const std::string& package : {std::string("cvn-sdk-deb-amd64.zip"), too_long}) {
        EXPECT_EQ(failure_of([&] { fetch_package(package); }), "Failed to open destination file.") << package.size();
        EXPECT_FALSE(fs::exists(corvane / ".velkin-partial"));  // nothing was fetched to keep
        EXPECT_TRUE(tree_of(tmp.path()).empty());
    }
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"cvn-sdk-deb-amd64.zip/", "cvn-sdk-deb-amd64.zip/a folder/"}));
}
