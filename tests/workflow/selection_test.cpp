#include "workflow/selection.h"

#include "download/download.h"
#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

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
