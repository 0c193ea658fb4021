#include "workflow/selection.h"

#include "repository/download/download.h"
#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(NewestPicks, TakesUpToFourNewestFirst)
{
    std::vector<package_entry_t> packages;
    EXPECT_TRUE(newest_picks(packages).empty());
    packages = {{"old", 1}, {"new", 2}};
    EXPECT_EQ(newest_picks(packages), (std::vector<std::string>{"new", "old"}));
    packages.clear();
    for (int i = 1; i <= 10; ++i)
        packages.push_back({"cvn-sdk-" + std::to_string(i), i});
    EXPECT_EQ(newest_picks(packages),
              (std::vector<std::string>{"cvn-sdk-10", "cvn-sdk-9", "cvn-sdk-8", "cvn-sdk-7"}));
}

TEST(GetAvailableProductsScripted, OneListingPassAndOneConnectionForTheWholeRun)
{
    const served_blob blob{"the package"};
    scripted_server server([&](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, list_page_xml({"cvn-gpu-vex-deb-amd64.zip", "cvn-sdk-deb-amd64.zip",
                                               "cvn-gpu-plvex-deb-amd64.zip", "cvn-gpu-base-rpm-x86_64.zip"}));
        return serve_blob(blob, request);
    });
    scoped_repository_env env(server.endpoint(), "sv=1");
    scoped_temp_dir tmp;

    repository_session session;
    const auto packages = get_available_products(session, "debian", "x64");
    std::vector<std::string> names;
    for (const auto& entry : packages)
        names.push_back(entry.first);
    // Equal times: the order of the stems, then of the listing.
    EXPECT_EQ(names, (std::vector<std::string>{"cvn-sdk-deb-amd64.zip", "cvn-gpu-vex-deb-amd64.zip",
                                               "cvn-gpu-plvex-deb-amd64.zip"}));
    {
        partial_download file(tmp.path() / "p.zip");
        Azure_blob_download(session, "licensed-no-encrypt", names.front(), file, {});
    }
    EXPECT_EQ(read_file(tmp.path() / "p.zip"), "the package");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /account/licensed-no-encrypt?restype=container&comp=list", 0), 0u);
    EXPECT_EQ(requests[1], "GET /account/licensed-no-encrypt/cvn-sdk-deb-amd64.zip?sv=1");
    EXPECT_EQ(server.connection_count(), 1);
}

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
    scoped_env home_env("HOME", home.path().string());

    repository_session session;
    // The known name comes first: it would be fetched if names were checked one by one.
    EXPECT_EQ(failure_of([&] {
                  install_named_products(session, "debian", "x64",
                                         {"cvn-sdk-deb-amd64.zip", "cvn-sdk-rpm-x86_64.zip"}, {});
              }),
              "No package named cvn-sdk-rpm-x86_64.zip for debian/x64");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /account/licensed-no-encrypt?restype=container&comp=list", 0), 0u);
    EXPECT_TRUE(fs::is_empty(home.path()));
}
