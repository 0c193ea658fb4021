#include "workflow/selection.h"

#include "repository/download.h"
#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

TEST(PackageStems, FollowTheCatalogueWithPlvexAfterVex)
{
    EXPECT_EQ(package_stems(),
              (std::vector<std::string>{"cvn-sdk", "cvn-gpu-base", "cvn-gpu-vex", "cvn-gpu-plvex", "cvn-gpu-karst"}));
}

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

TEST(FormatPackageList, NumbersFromOneInATwoWideField)
{
    std::vector<package_entry_t> packages;
    for (int i = 1; i <= 100; ++i)
        packages.push_back({"p" + std::to_string(i), i});
    const std::string text = format_package_list(packages);
    EXPECT_EQ(text.rfind("\nThe following  packages are available :\n[ 1] p1\n[ 2] p2\n[ 3] p3\n", 0), 0u);
    EXPECT_NE(text.find("\n[ 9] p9\n[10] p10\n"), std::string::npos);
    EXPECT_NE(text.find("\n[99] p99\n[100] p100\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(PrintableName, EscapesWhatATerminalWouldActOn)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"cvn-sdk-lin-x64-1.2.3.zip", "cvn-sdk-lin-x64-1.2.3.zip"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred\x1b[0m.zip", "\\x1b[31mred\\x1b[0m.zip"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"\x0b\x0c\x08\x07", "\\x0b\\x0c\\x08\\x07"},
        {"back\\slash\\x1b", "back\\slash\\x1b"},             // shown as it is
        {" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}", " ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
        {"caf\xc3\xa9-\xe2\x82\xac.zip", "caf\xc3\xa9-\xe2\x82\xac.zip"},  // UTF-8 passes
        {"\xf0\x9f\x93\xa6 \xe4\xb8\xad", "\xf0\x9f\x93\xa6 \xe4\xb8\xad"},  // four- and three-byte UTF-8
        // A terminal acts on these or turns the text around.
        {"\xc2\x9b" "31m", "\\u009b31m"},                             // C1 control sequence introducer
        {"a-\xe2\x80\xaegpj.zip", "a-\\u202egpj.zip"},               // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        // Bytes that are no UTF-8 at all.
        {"\x80\xff", "\\x80\\xff"},
        {"\xc3(", "\\xc3("},                                           // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                                   // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                         // a surrogate
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(printable_name(name), shown) << testing::PrintToString(name);
}

TEST(FormatPackageList, ANameCannotForgeALine)
{
    const std::vector<package_entry_t> packages = {{"cvn-sdk-lin-x64-1.zip\n[ 9] fake.zip", 1},
                                                   {"\x1b]0;title\x07\x1b[2Jcvn-sdk-lin-x64-2.zip", 2}};
    EXPECT_EQ(format_package_list(packages),
              "\nThe following  packages are available :\n"
              "[ 1] cvn-sdk-lin-x64-1.zip\\n[ 9] fake.zip\n"
              "[ 2] \\x1b]0;title\\x07\\x1b[2Jcvn-sdk-lin-x64-2.zip\n");
}

TEST(PackageNumber, ReadsTheAnswerLikeStoi)
{
    const std::pair<const char*, size_t> cases[] = {
        {"1", 1}, {"7", 7}, {"2 please", 2}, {"  3", 3}, {"+4", 4}, {"\t5\r", 5}, {"007", 7},
        {"0", 0}, {"-1", 0}, {"8", 0}, {"2147483647", 0}, {"-2147483648", 0},
    };
    for (const auto& [answer, number] : cases)
        EXPECT_EQ(package_number(answer, 7), number) << answer;
    for (const char* answer : {"", "two", " x1", "-", "+"}) {
        EXPECT_THROW(package_number(answer, 7), std::invalid_argument) << answer;
    }
    for (const char* answer : {"99999999999", "2147483648", "-2147483649"}) {
        EXPECT_THROW(package_number(answer, 7), std::out_of_range) << answer;
    }
    try {
        package_number("two", 7);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "stoi");
    }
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

    const auto packages = get_available_products("debian", "x64");
    std::vector<std::string> names;
    for (const auto& entry : packages)
        names.push_back(entry.first);
    // Equal times: the order of the stems, then of the listing.
    EXPECT_EQ(names, (std::vector<std::string>{"cvn-sdk-deb-amd64.zip", "cvn-gpu-vex-deb-amd64.zip",
                                               "cvn-gpu-plvex-deb-amd64.zip"}));
    Azure_blob_download("licensed-no-encrypt", names.front(), tmp.path() / "p.zip");
    EXPECT_EQ(read_file(tmp.path() / "p.zip"), "the package");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /account/licensed-no-encrypt?restype=container&comp=list", 0), 0u);
    EXPECT_EQ(requests[1], "GET /account/licensed-no-encrypt/cvn-sdk-deb-amd64.zip?sv=1");
    EXPECT_EQ(server.connection_count(), 1);
}
