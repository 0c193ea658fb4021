/*
 * Checks how packages are chosen from a blob listing and then installed. The plain tests hand
 * package lists to newest_picks and named_picks and compare names, positions or error texts. The
 * scripted ones start a local HTTP server that answers listing and blob requests, point the client
 * at it through scoped environment settings, run the workflow with a repository_session, and then
 * check the server's request log and the files on disk. In the two-release tests, disk contents,
 * request log and warnings carry over from one run to the next, so the steps depend on their
 * order.
 */
#include "workflow/selection.h"

#include "repository/download/download.h"
#include "support/checks.h"
#include "support/http_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Entries go in with ascending times and must come out newest first. An empty list gives an empty
// answer, not a failure.
TEST(NewestPicks, TakesUpToFourNewestFirst)
{
    std::vector<package_entry_t> packages;
    EXPECT_TRUE(newest_picks(packages).empty());
    packages = {{"old", 1}, {"new", 2}};
    EXPECT_EQ(newest_picks(packages), (std::vector<std::string>{"new", "old"}));
    packages.clear();
    // Ten entries exceed the limit of four. The expected first name also shows that time decides
    // and not text: sorted by text in descending order, cvn-sdk-9 would come before cvn-sdk-10.
    for (int i = 1; i <= 10; ++i)
        packages.push_back({"cvn-sdk-" + std::to_string(i), i});
    EXPECT_EQ(newest_picks(packages),
              (std::vector<std::string>{"cvn-sdk-10", "cvn-sdk-9", "cvn-sdk-8", "cvn-sdk-7"}));
}

TEST(GetAvailableProductsScripted, OneListingPassAndOneConnectionForTheWholeRun)
{
    const served_blob blob{"the package"};
    // The lambda holds blob by reference, so blob is declared before the server and outlives it.
    // The listing includes an rpm for x86_64 that must not come back for debian and x64.
    scripted_server server([&](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, list_page_xml({"cvn-gpu-vex-deb-amd64.zip", "cvn-sdk-deb-amd64.zip",
                                               "cvn-gpu-plvex-deb-amd64.zip", "cvn-gpu-base-rpm-x86_64.zip"}));
        return serve_blob(blob, request);
    });
    scoped_repository_env env(server.endpoint(), "sv=1");
    scoped_temp_dir tmp;

    // Listing and download share this one session, which is what lets the connection count at the
    // end be 1.
    repository_session session;
    const auto packages = get_available_products(session, "debian", "x64");
    std::vector<std::string> names;
    for (const auto& entry : packages)
        names.push_back(entry.first);
    // Equal times: the order of the stems, then of the listing.
    EXPECT_EQ(names, (std::vector<std::string>{"cvn-sdk-deb-amd64.zip", "cvn-gpu-vex-deb-amd64.zip",
                                               "cvn-gpu-plvex-deb-amd64.zip"}));
    {
        // The inner scope destroys the partial_download before p.zip is read back, so the check
        // sees what remains once its destructor has run.
        partial_download file(tmp.path() / "p.zip");
        Azure_blob_download(session, "licensed-no-encrypt", names.front(), file, {});
    }
    EXPECT_EQ(read_file(tmp.path() / "p.zip"), "the package");

    const auto requests = server.requests();
    // This must be an ASSERT: the next lines index the vector, and going on with fewer entries
    // would read past its end.
    ASSERT_EQ(requests.size(), 2u);
    // Calling rfind with position 0 can match only at the start, so this is a prefix test; the
    // rest of the listing's query is left open.
    EXPECT_EQ(requests[0].rfind("GET /account/licensed-no-encrypt?restype=container&comp=list", 0), 0u);
    EXPECT_EQ(requests[1], "GET /account/licensed-no-encrypt/cvn-sdk-deb-amd64.zip?sv=1");
    EXPECT_EQ(server.connection_count(), 1);
}

// An empty error means that picks is compared; otherwise picks is ignored and the failure's text
// must match exactly.
struct named_picks_case {
    const char* what;
    std::vector<std::string> names;
    std::vector<size_t> picks;  // positions from 0
    std::string error;          // or the failure
};

class NamedPicks : public testing::TestWithParam<named_picks_case> {};

TEST_P(NamedPicks, PicksExactNamesInTheOrderAsked)
{
    // Oldest first; "cvn-sdk-cvn-gpu-base" matched two stems and is listed twice.
    const std::vector<package_entry_t> packages = {{"cvn-sdk-deb-amd64-1.zip", 1},
                                                   {"cvn-sdk-cvn-gpu-base-deb-amd64.zip", 2},
                                                   {"cvn-sdk-cvn-gpu-base-deb-amd64.zip", 2},
                                                   {"cvn-sdk-deb-amd64-2.zip", 3}};
    const auto& c = GetParam();
    if (c.error.empty())
        EXPECT_EQ(named_picks(packages, c.names, "Debian", "x64"), c.picks);
    else
        EXPECT_EQ(failure_of([&] { named_picks(packages, c.names, "Debian", "x64"); }), c.error);
}

// Positions refer to the list in the test body: asking for release 2 and then release 1 gives {3,
// 0}, while the name found at both 1 and 2 gives only 1. The empty name leaves two spaces in the
// message. The what strings become part of the test names, so they must be unique and free of
// spaces and punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedPicks,
    testing::Values(
        named_picks_case{"none", {}, {}, ""},
        named_picks_case{"one", {"cvn-sdk-deb-amd64-2.zip"}, {3}, ""},
        named_picks_case{"two_in_the_order_given", {"cvn-sdk-deb-amd64-2.zip", "cvn-sdk-deb-amd64-1.zip"}, {3, 0}, ""},
        named_picks_case{"listed_twice_picked_once", {"cvn-sdk-cvn-gpu-base-deb-amd64.zip"}, {1}, ""},
        named_picks_case{"asked_twice_picked_twice", {"cvn-sdk-deb-amd64-1.zip", "cvn-sdk-deb-amd64-1.zip"}, {0, 0}, ""},
        named_picks_case{"unknown", {"cvn-sdk-deb-amd64-3.zip"}, {}, "No package named cvn-sdk-deb-amd64-3.zip for Debian/x64"},
        named_picks_case{"unknown_after_a_known_one", {"cvn-sdk-deb-amd64-1.zip", "nope.zip"}, {},
                         "No package named nope.zip for Debian/x64"},
        named_picks_case{"letter_case_counts", {"CVN-SDK-DEB-AMD64-1.zip"}, {},
                         "No package named CVN-SDK-DEB-AMD64-1.zip for Debian/x64"},
        named_picks_case{"no_prefix_match", {"cvn-sdk-deb-amd64-1"}, {}, "No package named cvn-sdk-deb-amd64-1 for Debian/x64"},
        named_picks_case{"empty_name", {""}, {}, "No package named  for Debian/x64"}),
    [](const testing::TestParamInfo<named_picks_case>& info) { return std::string(info.param.what); });

// With nothing to search, the result is the same error as for an unknown name. The platform is
// echoed as passed, here in lower case.
TEST(NamedPicks, AnEmptyListHoldsNoName)
{
    EXPECT_EQ(failure_of([] { named_picks({}, {"cvn-sdk-deb-amd64.zip"}, "debian", "x64"); }),
              "No package named cvn-sdk-deb-amd64.zip for debian/x64");
}

TEST(InstallNamedProductsScripted, AnUnknownNameFailsBeforeAnyDownload)
{
    const served_blob blob{"the package"};
    scripted_server server([&](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, list_page_xml({"cvn-sdk-deb-amd64.zip", "cvn-gpu-base-deb-amd64.zip"}));
        return serve_blob(blob, request);
    });
    scoped_repository_env env(server.endpoint(), "sv=1");
    scoped_temp_dir home;
    // HOME points at an empty temporary directory, so the check at the end can tell whether the
    // failed run created anything, even a folder.
    scoped_env home_env("HOME", home.path().string());

    repository_session session;
    // The known name comes first: it would be fetched if names were checked one by one.
    EXPECT_EQ(failure_of([&] {
                  install_named_products(session, "debian", "x64",
                                         {"cvn-sdk-deb-amd64.zip", "cvn-sdk-rpm-x86_64.zip"}, {});
              }),
              "No package named cvn-sdk-rpm-x86_64.zip for debian/x64");
    const auto requests = server.requests();
    // The single request is the listing, so the known package was not fetched either.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /account/licensed-no-encrypt?restype=container&comp=list", 0), 0u);
    EXPECT_TRUE(fs::is_empty(home.path()));
}

namespace {

// Two releases of one product that share names, served with all that a
// listing tells (size, ETag, MD5), the newer listed later.
class TwoReleasesScripted : public testing::Test {
protected:
    // Members are initialised before this body runs, so the server already exists while the blobs
    // are being filled in. That works because no request is made until a test starts a run. The
    // temporary zips can go at the end, since their bytes are kept in memory.
    TwoReleasesScripted()
    {
        scoped_temp_dir files;
        write_zip(files.path() / "8.0.zip",
                  {{"bin/tool", "tool 8.0"}, {"docs/readme", "readme 8.0"}, {"old-only", "only in 8.0"}});
        // The two readme texts have the same length and the two tool texts do not, so a comparison
        // by size alone would miss the changed readme.
        write_zip(files.path() / "8.1.zip",
                  {{"bin/tool", "tool 8.1, longer"}, {"docs/readme", "readme 8.1"}, {"new-only", "only in 8.1"}});
        older = {read_file(files.path() / "8.0.zip"), "\"0x8DC000000000080\""};
        newer = {read_file(files.path() / "8.1.zip"), "\"0x8DC000000000081\""};
        older.md5 = md5_base64(older.data);
        newer.md5 = md5_base64(newer.data);
    }

    // Runs `action` against the server as one velkin run would.
    void run(const std::function<void(repository_session&, const workflow_console&)>& action)
    {
        // A new session for each call means that nothing held in it passes from one run to the
        // next; only the disk and the server do. Warnings collect in the fixture until a test
        // clears them.
        repository_session session;
        workflow_console console;
        console.warn = [this](const std::string& line) { warnings.push_back(line); };
        action(session, console);
    }
    void latest(bool overwrite)
    {
        run([&](repository_session& session, const workflow_console& console) {
            install_product(session, "debian", "x64", true, console, overwrite);
        });
    }
    void named(const std::vector<std::string>& names, bool overwrite)
    {
        run([&](repository_session& session, const workflow_console& console) {
            install_named_products(session, "debian", "x64", names, console, overwrite);
        });
    }
    // Files are looked up directly under corvane, without their folder in the archive: bin/tool is
    // found as tool.
    std::string placed(const char* name) const { return read_file(corvane / name); }
    // What the two releases share is the newer one's, and the older one's own file is there.
    void expect_newer_release_placed() const
    {
        EXPECT_EQ(placed("tool"), "tool 8.1, longer");
        EXPECT_EQ(placed("readme"), "readme 8.1");
        EXPECT_EQ(placed("old-only"), "only in 8.0");
    }
    // Counts every request that is not a listing, over the whole test and not per run. An
    // unchanged number after a run therefore means that it fetched nothing.
    int downloads() const
    {
        int count = 0;
        for (const auto& request : server.requests())
            count += request.find("comp=list") == std::string::npos ? 1 : 0;
        return count;
    }

    // Declaration order matters from here on: the handler reads the names and blobs, env needs the
    // server's endpoint, and home_env and corvane need home.
    const std::string older_name = "cvn-sdk-8.0-deb-amd64.zip", newer_name = "cvn-sdk-8.1-deb-amd64.zip";
    served_blob older, newer;
    // The handler reads the blobs at the time of each request, so a test may replace their
    // contents before its first run. A blob request that does not contain the older name is
    // answered with the newer release.
    scripted_server server{[this](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, listing_xml({{older_name, "Mon, 14 Dec 2026 09:00:00 GMT", older},
                                             {newer_name, "Tue, 15 Dec 2026 09:00:00 GMT", newer}}));
        return serve_blob(request.target.find(older_name) != std::string::npos ? older : newer, request);
    }};
    scoped_repository_env env{server.endpoint(), "sv=1"};
    scoped_temp_dir home;
    scoped_env home_env{"HOME", home.path().string()};
    fs::path corvane = home.path() / "corvane";
    std::vector<std::string> warnings;
};

}  // namespace

TEST_F(TwoReleasesScripted, OverwriteReplacesTheOlderReleasesFilesAndKeepsWhatItLacks)
{
    named({older_name}, false);
    // As designed, the next release keeps what stands there.
    named({newer_name}, false);
    // Both releases bring a tool, and without overwrite the one already there stays; new-only
    // clashes with nothing and is added.
    EXPECT_EQ(placed("tool"), "tool 8.0");
    EXPECT_EQ(placed("new-only"), "only in 8.1");
    ASSERT_EQ(downloads(), 2);

    // Asked to, the release already in place replaces what differs, without a download;
    // what the new release lacks stays.
    named({newer_name}, true);
    EXPECT_EQ(downloads(), 2);
    expect_newer_release_placed();
    EXPECT_EQ(placed(older_name.c_str()), older.data);  // an archive is no file of the other
    EXPECT_TRUE(warnings.empty());

    // --latest takes the newest first: the older package of the run replaces nothing of it.
    write_file(corvane / "readme", "edited by hand");
    // With old-only gone, the run has to unpack the older archive again to restore it, while the
    // edited readme must come back as the newer release's text.
    fs::remove(corvane / "old-only");
    latest(true);
    EXPECT_EQ(downloads(), 2);
    expect_newer_release_placed();
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{older_name, newer_name, "new-only", "old-only", "readme",
                                                            "tool"}));
}

TEST_F(TwoReleasesScripted, AmongThePackagesOfOneRunTheFirstPlacedWins)
{
    // Both downloaded in one run: newest first with --latest.
    fs::create_directory(corvane);
    write_file(corvane / "tool", "the user's");
    // The user's tool is replaced by 8.1, the first package placed. The 8.0 package that follows
    // may add old-only but not take tool or readme back.
    latest(true);
    EXPECT_EQ(downloads(), 2);
    expect_newer_release_placed();

    // Named, in the order given.
    fs::remove_all(corvane);
    fs::create_directory(corvane);
    write_file(corvane / "tool", "the user's");
    // The order of the names outranks the release dates: 8.0 comes first and keeps tool and
    // readme, and 8.1 adds only new-only.
    named({older_name, newer_name}, true);
    EXPECT_EQ(downloads(), 4);
    EXPECT_EQ(placed("tool"), "tool 8.0");
    EXPECT_EQ(placed("readme"), "readme 8.0");
    EXPECT_EQ(placed("new-only"), "only in 8.1");
}

TEST_F(TwoReleasesScripted, NoFileOfTheRunTakesTheNameOfOneOfItsPackages)
{
    // Each release holds a file named like the other's archive.
    scoped_temp_dir files;
    // Since folders are dropped on unpacking, dist/ plus the other archive's name would land
    // exactly where that archive is kept.
    write_zip(files.path() / "8.0.zip", {{"bin/tool", "tool 8.0"}, {"dist/" + newer_name, "a file of 8.0"}});
    write_zip(files.path() / "8.1.zip", {{"bin/tool", "tool 8.1"}, {"dist/" + older_name, "a file of 8.1"}});
    older.data = read_file(files.path() / "8.0.zip");
    newer.data = read_file(files.path() / "8.1.zip");
    // The listing publishes the MD5, so it has to be computed again whenever the data changes.
    older.md5 = md5_base64(older.data);
    newer.md5 = md5_base64(newer.data);
    const auto line = [&](const std::string& name) {
        return "Keeping the package " + (corvane / name).string() + ": files never replace the run's packages";
    };
    struct run_case {
        const char* what;
        std::function<void()> run;
        int downloads;  // in all, so far
        std::vector<std::string> told;
        std::string tool;
    };
    // The cases build on each other in one directory, so their order matters. The third leaves
    // tool at 8.1, and the fourth, without overwrite, finds it there and keeps it. Warnings follow
    // the order of the packages: 8.1 holds the file named like the older archive, so with the
    // newer first that name is reported first.
    const run_case cases[] = {
        // The file of the first named package would take the next one's name before its archive lands.
        {"named, the older first", [&] { named({older_name, newer_name}, true); }, 2,
         {line(newer_name), line(older_name)}, "tool 8.0"},
        // Every later run says the same and fetches nothing: both archives are the listed blobs.
        {"again", [&] { named({older_name, newer_name}, true); }, 2, {line(newer_name), line(older_name)}, "tool 8.0"},
        {"--latest, the newer first", [&] { latest(true); }, 2, {line(older_name), line(newer_name)}, "tool 8.1"},
        {"without --overwrite", [&] { latest(false); }, 2, {}, "tool 8.1"},
    };
    for (const auto& c : cases) {
        warnings.clear();
        c.run();
        EXPECT_EQ(downloads(), c.downloads) << c.what;
        EXPECT_EQ(warnings, c.told) << c.what;
        // Comparing with the served bytes shows that the archives themselves stand there, not the
        // small files that share their names.
        EXPECT_EQ(placed(older_name.c_str()), older.data) << c.what;
        EXPECT_EQ(placed(newer_name.c_str()), newer.data) << c.what;
        EXPECT_EQ(placed("tool"), c.tool) << c.what;
        EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{older_name, newer_name, "tool"})) << c.what;
    }

    // Without --overwrite from the start: the first package's file never stands where the next one's archive lands.
    fs::remove_all(corvane);
    warnings.clear();
    named({older_name, newer_name}, false);
    EXPECT_EQ(downloads(), 4);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(placed(newer_name.c_str()), newer.data);
    EXPECT_EQ(placed(older_name.c_str()), older.data);
    named({older_name, newer_name}, false);
    EXPECT_EQ(downloads(), 4);
}
