#include "workflow/retrieval.h"

#include "repository/session.h"

#include "support/checks.h"
#include "support/azurite.h"
#include "support/http_server.h"
#include "support/unzip_fixtures.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    // Named as read: the escape character is left out of the name.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Skipping archive entry [2J/.velkin-partial: velkin keeps that name "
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

namespace {

uint32_t le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

void put_le32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The archive with `gap` bytes no entry refers to before its last entry's
// record (the central directory's offsets moved to match), as some
// writers leave: an unpacker needs the first and the last bytes only.
std::string with_gap_before_last_entry(std::string zip, const std::string& gap)
{
    const size_t end_record = zip.size() - 22;  // no archive comment
    const uint32_t directory = le32(zip, end_record + 16);
    size_t last_record = 0;
    for (size_t at = directory; at < end_record;
         at += 46 + (le32(zip, at + 28) & 0xffff) + (le32(zip, at + 30) & 0xffff) + (le32(zip, at + 32) & 0xffff))
        last_record = at;
    const uint32_t last_entry = le32(zip, last_record + 42);
    put_le32(zip, last_record + 42, last_entry + static_cast<uint32_t>(gap.size()));
    put_le32(zip, end_record + 16, directory + static_cast<uint32_t>(gap.size()));
    return zip.insert(last_entry, gap);
}

}  // namespace

TEST(RetrievalScripted, FilesAreUnpackedAsTheyArriveAndPlacedOnlyFromAVerifiedArchive)
{
    scoped_temp_dir files;
    const std::string first = random_bytes(300000, 11), second = random_bytes(200000, 12);
    write_zip(files.path() / "pkg.zip",
              {{"a/first.bin", first, zip_method_t::stored}, {"b/second.bin", second, zip_method_t::stored}, {"c/note", "note"}});
    // Its first chunk and its last (asked right after the first) are all
    // the unpacking needs, so it is done long before the last byte.
    const std::string archive = with_gap_before_last_entry(read_file(files.path() / "pkg.zip"), random_bytes(5 << 20, 13));
    struct verify_case {
        const char* what;
        bool md5_right;
        std::string failure;
        std::vector<std::string> placed;
    };
    const verify_case cases[] = {
        {"the stored MD5 matches", true, "(no failure)", {"first.bin", "note", "pkg.zip", "second.bin"}},
        // The unpacking ran to its end before the last byte: nothing of it stands.
        {"the stored MD5 is another blob's", false, "Failed to download blob.", {}},
    };
    for (const auto& c : cases) {
        served_blob blob{archive};
        blob.md5 = md5_base64(c.md5_right ? blob.data : "another blob");
        scripted_server server([&blob](const http_request& request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // so that ranges land one after another
            return serve_blob(blob, request);
        });
        scoped_temp_dir home;
        scoped_env home_env("HOME", home.path().string()), endpoint("VELKIN_BLOB_ENDPOINT", server.endpoint()),
            token("VELKIN_SAS_TOKEN", "sv=1&sig=x"), chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1"),
            streams("VELKIN_DOWNLOAD_STREAMS", "2");
        EXPECT_EQ(failure_of([] { fetch_package("pkg.zip"); }), c.failure) << c.what;
        const fs::path corvane = home.path() / "corvane";
        std::vector<std::string> placed;
        for (const auto& name : tree_of(corvane))
            if (name.rfind(".velkin-partial", 0) != 0)  // what arrived stays for the next run
                placed.push_back(name);
        EXPECT_EQ(placed, c.placed) << c.what;
        if (c.md5_right) {
            EXPECT_TRUE(read_file(corvane / "first.bin") == first && read_file(corvane / "second.bin") == second);
        }
    }
}

// The whole road, with the unpacking while the bytes arrive: each archive
// placed as the unpacking after the download places it.
TEST(RetrievalScripted, ArchivesUnzipReadsItsOwnWayArePlacedAsAfterTheDownload)
{
    const scoped_umask umask(022);
    for (const auto& fixture : unzip_fixtures()) {
        served_blob blob{fixture.archive};
        blob.md5 = md5_base64(blob.data);
        scripted_server server([&blob](const http_request& request) { return serve_blob(blob, request); });
        scoped_temp_dir home;
        scoped_env home_env("HOME", home.path().string()), endpoint("VELKIN_BLOB_ENDPOINT", server.endpoint()),
            token("VELKIN_SAS_TOKEN", "sv=1&sig=x");
        std::vector<std::string> warnings;
        workflow_console console;
        console.warn = [&](const std::string& line) { warnings.push_back(line); };
        const failure_told failure = failure_and_why([&] { fetch_package("pkg.zip", console); });
        const fs::path corvane = home.path() / "corvane";
        EXPECT_EQ(differences(fixture, failure, warnings, corvane, "pkg.zip"), "") << fixture.what;
    }
}

namespace {

// What the listing tells of a served blob.
listed_blob_t listed_facts(const served_blob& blob)
{
    return {blob.data.size(), blob.etag, blob.md5};
}

size_t blob_requests(const scripted_server& server)
{
    size_t count = 0;
    for (const auto& request : server.requests())
        count += request.rfind("GET /account/licensed-no-encrypt/pkg.zip", 0) == 0 ? 1 : 0;
    return count;
}

}  // namespace

// A re-run with nothing new fetches nothing, however the blob is known again;
// anything else is fetched as before.
TEST(RetrievalScripted, ARunWithNothingNewFetchesNothingAndPlacesWhatIsMissing)
{
    scoped_temp_dir files;
    write_zip(files.path() / "pkg.zip", {{"bin/tool", "tool"}, {"docs/readme", "readme"}});
    write_zip(files.path() / "pkg2.zip", {{"bin/tool", "tool v2"}, {"docs/readme", "readme v2"}});
    for (const bool md5_stored : {true, false}) {
        SCOPED_TRACE(md5_stored ? "the service stores the blob's MD5" : "the service stores no MD5");
        served_blob blob{read_file(files.path() / "pkg.zip")};
        blob.md5 = md5_stored ? md5_base64(blob.data) : "";
        scripted_server server([&blob](const http_request& request) { return serve_blob(blob, request); });
        scoped_temp_dir home;
        scoped_env home_env("HOME", home.path().string()), endpoint("VELKIN_BLOB_ENDPOINT", server.endpoint()),
            token("VELKIN_SAS_TOKEN", "sv=1&sig=x");
        const fs::path corvane = home.path() / "corvane", archive = corvane / "pkg.zip";
        const auto run = [&] {
            repository_session session;
            get_product(session, "pkg.zip", "", {}, listed_facts(blob));
        };

        run();
        size_t fetched = blob_requests(server);
        ASSERT_GT(fetched, 0u);
        EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"pkg.zip", "readme", "tool"}));

        // Nothing new: no request at all.
        run();
        EXPECT_EQ(blob_requests(server), fetched);

        // A file gone from the installation folder comes back, still without a request.
        fs::remove(corvane / "tool");
        write_file(corvane / "readme", "the user's own");
        run();
        EXPECT_EQ(blob_requests(server), fetched);
        EXPECT_EQ(read_file(corvane / "tool"), "tool");
        EXPECT_EQ(read_file(corvane / "readme"), "the user's own");  // kept, as after a download

        // The record of the download gone: only the stored MD5 can tell the blob again.
        fs::remove_all(corvane / ".velkin-known");
        run();
        EXPECT_EQ(blob_requests(server) == fetched, md5_stored);
        fetched = blob_requests(server);

        // Other bytes of the same size and time: fetched again.
        const auto time = fs::last_write_time(archive);
        std::string spoiled = blob.data;
        spoiled[spoiled.size() / 2] ^= 0x20;
        write_file(archive, spoiled);
        fs::last_write_time(archive, time);
        run();
        EXPECT_GT(blob_requests(server), fetched);
        EXPECT_EQ(read_file(archive), blob.data);
        fetched = blob_requests(server);

        // The blob replaced in the repository: fetched again.
        blob.data = read_file(files.path() / "pkg2.zip");
        blob.etag = "\"0x8DCVELKIN0002\"";
        blob.md5 = md5_stored ? md5_base64(blob.data) : "";
        run();
        EXPECT_GT(blob_requests(server), fetched);
        EXPECT_EQ(read_file(archive), blob.data);
        fetched = blob_requests(server);
        run();
        EXPECT_EQ(blob_requests(server), fetched);
    }
}
