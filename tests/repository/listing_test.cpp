#include "repository/listing.h"

#include "support/checks.h"
#include "support/azurite.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

std::vector<std::string> names_of(const std::vector<package_entry_t>& entries)
{
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.first);
    return names;
}

std::vector<std::string> names_of(const std::vector<listed_package_t>& packages)
{
    std::vector<std::string> names;
    for (const auto& package : packages)
        names.push_back(package.entry.first);
    return names;
}

}  // namespace


// --- against a local Azurite -------------------------------------------------

class ListingAzurite : public testing::Test {
protected:
    azurite_instance& azurite = azurite_instance::shared();
};

TEST_F(ListingAzurite, ListsTheMatchingBlobsOfASeededCatalogue)
{
    const std::string account = azurite.fresh_account();
    seed_request seed;
    seed.account = account;
    for (const char* name : {
             "cvn-gpu-base 1.0 deb amd64.zip",         // a space
             "cvn-gpu-base-deb-amd64-100%.zip",        // a percent sign
             "cvn-gpu-base+deb+amd64.zip",             // a plus
             "cvn-gpu-base-deb-amd64-\xC3\xA9t\xC3\xA9.zip",  // a non-ASCII letter
             "cvn-gpu-base-deb-amd64.html",            // a release note
             "cvn-gpu-base-rpm-amd64.zip",             // another OS
             "cvn-gpu-base-deb-arm64.zip",             // another architecture
             "cvn-gpu-vex-deb-amd64.zip",              // another product
             "cvn-gpu-base-deb-amd64/inner.zip",       // folded into a virtual directory
         })
        seed.blobs.push_back({name, "", std::string("content of ") + name});
    scoped_repository_env env(azurite.endpoint(account), azurite.seed(seed));

    const auto entries = Azure_product_list("Debian", "X64", "cvn-gpu-base");
    // Blobs in name order, then the virtual directory.
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{
                                     "cvn-gpu-base 1.0 deb amd64.zip",
                                     "cvn-gpu-base+deb+amd64.zip",
                                     "cvn-gpu-base-deb-amd64-100%.zip",
                                     "cvn-gpu-base-deb-amd64-\xC3\xA9t\xC3\xA9.zip",
                                     "cvn-gpu-base-deb-amd64/",
                                 }));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (size_t i = 0; i + 1 < entries.size(); ++i)
        EXPECT_NEAR(static_cast<double>(entries[i].second), static_cast<double>(now), 600) << entries[i].first;
    // A directory has no properties of its own and no date in the listing.
    EXPECT_EQ(entries.back().second, 0);

    // What the listing tells of each blob, as the download and the local check use it.
    repository_session session;
    const auto listed = list_packages(session, target_tokens("debian", "x64"), {"cvn-gpu-base"}).front();
    ASSERT_EQ(listed.size(), entries.size());
    for (size_t i = 0; i + 1 < listed.size(); ++i) {
        const std::string& name = listed[i].entry.first;
        EXPECT_EQ(listed[i].facts.size, std::string("content of ").size() + name.size()) << name;
        EXPECT_EQ(listed[i].facts.etag.front(), '"') << name;
        EXPECT_EQ(listed[i].facts.content_md5.size(), 24u) << name;
    }
    EXPECT_FALSE(listed.back().facts.size);
}

TEST_F(ListingAzurite, ReadsEveryPageOfALargeContainer)
{
    const std::string account = azurite.fresh_account();
    seed_request seed;
    seed.account = account;
    seed.blobs = {{"aaa-cvn-sdk-deb-amd64.zip", "", "first"}, {"zzz-cvn-sdk-deb-amd64.zip", "", "last"}};
    seed.generate_prefix = "filler-";
    seed.generate_count = 5001;
    scoped_repository_env env(azurite.endpoint(account), azurite.seed(seed));

    EXPECT_EQ(names_of(Azure_product_list("debian", "x64", "cvn-sdk")),
              (std::vector<std::string>{"aaa-cvn-sdk-deb-amd64.zip", "zzz-cvn-sdk-deb-amd64.zip"}));
}

TEST_F(ListingAzurite, AWrongTokenFailsWithoutShowingIt)
{
    const std::string account = azurite.fresh_account();
    azurite.seed({account, {{"cvn-sdk-deb-amd64.zip", "", "x"}}});
    const std::string forged = "sv=2021-08-06&sr=c&sp=rl&se=2099-01-01&sig=VELKINSECRETdistinctive0123456789%3D";
    scoped_repository_env env(azurite.endpoint(account), forged);
    const std::string message = failure_of([] { Azure_product_list("debian", "x64", "cvn-sdk"); });
    EXPECT_EQ(message, "Failed to access to repository");
}

TEST_F(ListingAzurite, ChecksTheTargetBeforeAnySetting)
{
    scoped_env endpoint("VELKIN_BLOB_ENDPOINT", std::nullopt), token("VELKIN_SAS_TOKEN", std::nullopt),
        account("VELKIN_STORAGE_ACCOUNT", std::nullopt);
    EXPECT_EQ(failure_of([] { Azure_product_list("ubuntu", "x86", "cvn-sdk"); }), "Invalid OS");
    EXPECT_EQ(failure_of([] { Azure_product_list("redhat", "x86", "cvn-sdk"); }), "Invalid architecture");
    EXPECT_EQ(failure_of([] { Azure_product_list("redhat", "x64", "cvn-sdk"); }), "VELKIN_STORAGE_ACCOUNT is not set");
}

// --- against a scripted server -----------------------------------------------

TEST(ListingScripted, AnEmptyContainerTakesOnePageRequest)
{
    scripted_server server({respond(200, list_page_xml({}))});
    scoped_repository_env env(server.endpoint(), "sv=1&sig=abc");
    EXPECT_TRUE(Azure_product_list("windows", "arm64", "cvn-sdk").empty());
    ASSERT_EQ(server.request_count(), 1);
    EXPECT_EQ(server.requests()[0],
              "GET /account/licensed-no-encrypt?restype=container&comp=list&delimiter=%2F&maxresults=5000&sv=1&sig=abc");
}

TEST(ListingScripted, FollowsMarkersOverOneConnection)
{
    scripted_server server({
        respond(200, list_page_xml({"a-cvn-sdk-deb-amd64"}, "2!12!abc+/=")),
        respond(200, list_page_xml({"b-cvn-sdk-deb-amd64", "skipped"})),
    });
    scoped_repository_env env(server.endpoint(), "?sv=1");
    const auto entries = Azure_product_list("debian", "x64", "cvn-sdk");
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"a-cvn-sdk-deb-amd64", "b-cvn-sdk-deb-amd64"}));
    // Dated by the listing itself: no properties requests.
    EXPECT_EQ(entries[0].second, 1797341456);
    EXPECT_EQ(entries[1].second, 1797341456);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], "GET /account/licensed-no-encrypt?restype=container&comp=list&delimiter=%2F&maxresults=5000"
                           "&marker=2%2112%21abc%2B%2F%3D&sv=1");
    EXPECT_EQ(server.connection_count(), 1);
}

namespace {

// A page with blobs of every stem for debian/x64, a blob for another target
// and two virtual directories (listed without a date) that fit.
std::string mixed_page(const std::string& next_marker = "")
{
    std::string xml = list_page_xml({"cvn-gpu-vex-deb-amd64.zip", "cvn-sdk-deb-amd64.zip", "cvn-gpu-plvex-deb-amd64.zip",
                                     "cvn-gpu-karst-deb-amd64.zip", "cvn-gpu-base-rpm-x86_64.zip",
                                     "cvn-gpu-base-deb-amd64.zip"},
                                    next_marker);
    const std::string prefixes = "<BlobPrefix><Name>cvn-sdk-deb-amd64-old/</Name></BlobPrefix>"
                                 "<BlobPrefix><Name>cvn-gpu-vex-cvn-gpu-plvex-deb-amd64/</Name></BlobPrefix>";
    return xml.insert(xml.find("</Blobs>"), prefixes);
}

}  // namespace

TEST(ListingScripted, OnePassServesEveryStemAndOnlyUndatedItemsCostARequest)
{
    const auto dated = respond(200, "", {{"Last-Modified", "Wed, 16 Dec 2026 00:00:00 GMT"}});
    scripted_server server({respond(200, mixed_page()), dated, dated});
    scoped_repository_env env(server.endpoint(), "sv=1");
    const std::vector<std::string> stems = {"cvn-sdk", "cvn-gpu-base", "cvn-gpu-vex", "cvn-gpu-plvex", "cvn-gpu-karst"};
    repository_session session;
    const auto packages = list_packages(session, target_tokens("debian", "x64"), stems);
    ASSERT_EQ(packages.size(), stems.size());
    const std::vector<std::vector<std::string>> expected = {
        {"cvn-sdk-deb-amd64.zip", "cvn-sdk-deb-amd64-old/"},
        {"cvn-gpu-base-deb-amd64.zip"},
        {"cvn-gpu-vex-deb-amd64.zip", "cvn-gpu-vex-cvn-gpu-plvex-deb-amd64/"},
        {"cvn-gpu-plvex-deb-amd64.zip", "cvn-gpu-vex-cvn-gpu-plvex-deb-amd64/"},
        {"cvn-gpu-karst-deb-amd64.zip"},
    };
    for (size_t s = 0; s < stems.size(); ++s)
        EXPECT_EQ(names_of(packages[s]), expected[s]) << stems[s];
    EXPECT_EQ(packages[0][0].entry.second, 1797341456);  // the listing's own date
    EXPECT_EQ(packages[0][1].entry.second, 1797379200);  // from its properties request
    EXPECT_EQ(packages[3][1].entry.second, 1797379200);

    // One page, and one properties request per undated item even when two stems take it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("GET /account/licensed-no-encrypt?restype=container&comp=list", 0), 0u);
    EXPECT_EQ(requests[1], "HEAD /account/licensed-no-encrypt/cvn-sdk-deb-amd64-old/?sv=1");
    EXPECT_EQ(requests[2], "HEAD /account/licensed-no-encrypt/cvn-gpu-vex-cvn-gpu-plvex-deb-amd64/?sv=1");
    EXPECT_EQ(server.connection_count(), 1);
}

TEST(ListingScripted, AMarkerThatComesBackEndsTheListing)
{
    struct loop_case {
        const char* what;
        std::vector<scripted_response> script;
        int requests;
    };
    const loop_case cases[] = {
        {"a page hands back the marker it was asked with",
         {respond(200, list_page_xml({}, "m1")), respond(200, list_page_xml({}, "m1"))}, 2},
        {"two pages point at each other",
         {respond(200, list_page_xml({}, "m1")), respond(200, list_page_xml({}, "m2")),
          respond(200, list_page_xml({}, "m1"))},
         3},
    };
    for (const auto& c : cases) {
        scripted_server server(c.script);
        scoped_repository_env env(server.endpoint(), "sv=1");
        EXPECT_EQ(failure_of([] { Azure_product_list("debian", "x64", "cvn-sdk"); }), "Failed to access to repository")
            << c.what;
        EXPECT_EQ(server.request_count(), c.requests) << c.what;
    }
}

TEST(ListingScripted, APageThatIsNotXmlFails)
{
    scripted_server server({respond(200, "<html>maintenance</html>")});
    scoped_repository_env env(server.endpoint(), "sv=1");
    EXPECT_EQ(failure_of([] { Azure_product_list("debian", "x64", "cvn-sdk"); }), "Failed to access to repository");
}

TEST(ListingScripted, AFailedLaterPageDiscardsEarlierEntries)
{
    scripted_server server({
        respond(200, list_page_xml({"a-cvn-sdk-deb-amd64"}, "next")),
        respond(403),
    });
    scoped_repository_env env(server.endpoint(), "sv=1");
    EXPECT_EQ(failure_of([] { Azure_product_list("debian", "x64", "cvn-sdk"); }), "Failed to access to repository");
    EXPECT_EQ(server.request_count(), 2);
}

TEST(ListingScripted, AFailureThatTheListingTookInItsStrideExplainsNothingLater)
{
    // The virtual directory's properties request is refused; the listing goes on without its date.
    const auto refused = respond(404, "", {{"x-ms-error-code", "BlobNotFound"}, {"x-ms-request-id", "r-1"}});
    const std::string garbage = "<html>Gateway</html>";
    struct listing_case {
        const char* what;
        std::vector<scripted_response> answers;
        const char* failure;  // what the listing throws, if anything
    };
    const listing_case cases[] = {
        {"the listing succeeds, and a later step fails", {respond(200, mixed_page()), refused, refused}, nullptr},
        {"a later page of the same listing cannot be read",
         {respond(200, mixed_page("m2")), refused, refused, respond(200, garbage)},
         "Failed to access to repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_server server(c.answers);
        scoped_repository_env env(server.endpoint(), "sv=1&sig=abc");
        repository_session session;
        const auto list = [&] { list_packages(session, target_tokens("debian", "x64"), {"cvn-sdk", "cvn-gpu-vex"}); };
        if (c.failure)
            EXPECT_EQ(failure_of(list), c.failure);
        else
            EXPECT_NO_THROW(list());
        // Neither the listing's own failure nor any later one is the 404's doing.
        EXPECT_EQ(session.explain_failure(), std::vector<std::string>{});
    }
}
