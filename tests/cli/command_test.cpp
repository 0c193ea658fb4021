#include "cli/command.h"

#include "support/azurite.h"
#include "support/http_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string usage = docopt_usage;
const std::string arch_prompt = "Enter CPU architecture (x64/arm64) : ";
const std::string os_prompt = "Enter OS type (windows/debian/redhat) : ";
const std::string number_prompt = "Enter the desired package number : ";

process_result run_velkin(const std::vector<std::string>& args, const std::string& input = "",
                          std::map<std::string, std::optional<std::string>> env = {}, bool stderr_on_terminal = false)
{
    std::vector<std::string> argv = {velkin_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options options;
    options.input = input;
    options.env = std::move(env);
    options.timeout_seconds = 600;  // only a hang: a loaded machine, or an emulated one, runs slowly
    options.stderr_on_terminal = stderr_on_terminal;
    return run_process(argv, options);
}

}  // namespace

TEST(UsageText, IsLaidOutAsDocumented)
{
    // Descriptions start at column 37 for options, 20 for commands.
    EXPECT_EQ(usage.front(), '\n');
    EXPECT_EQ(usage.back(), '\n');
    EXPECT_NE(usage.find("\n  download-product Download a licensed software.\n"
                         "                   The OS type can be passed with --ostype=(windows|debian|redhat).\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\nUsage:\n"
                         "  velkin download-product [--ostype=<type>] [--arch=<type>] [--latest] [--overwrite]\n"
                         "  velkin download-product [--ostype=<type>] [--arch=<type>] --package=<name>... [--overwrite]\n"
                         "  velkin download-product [--ostype=<type>] [--arch=<type>] --list\n"
                         "  velkin --version\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\n  --latest                          Uses the latest version of the product.\n"
                         "  --package=<name>                  Downloads the named package (repeatable).\n"
                         "  --list                            Lists the packages for scripts, one a line.\n"
                         "  --overwrite                       Replaces files already in ~/corvane.\n"
                         "  -v --version                      Show version.\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\n  -h --help                         Show this screen.\n"), std::string::npos);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 23);
}

struct cli_case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
};

class CommandLineEndToEnd : public testing::TestWithParam<cli_case> {};

TEST_P(CommandLineEndToEnd, AnswersWithTheDocumentedTextsAndStatus)
{
    const auto& c = GetParam();
    // No repository settings: nothing here may reach one.
    const auto result = run_velkin(c.args, c.input,
                                   {{"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                                    {"VELKIN_SAS_TOKEN", std::nullopt},
                                    {"VELKIN_BLOB_ENDPOINT", std::nullopt}});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

const std::string grammar = "Arguments did not match expected patterns";
const std::string unknown_os = "\nFail to download product: Invalid OS\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineEndToEnd,
    testing::Values(
        cli_case{"help", {"--help"}, "", 0, usage + "\n", ""},
        cli_case{"short_help", {"-h"}, "", 0, usage + "\n", ""},
        cli_case{"version", {"--version"}, "", 0, "v1.3.6", ""},
        cli_case{"short_version", {"-v"}, "", 0, "v1.3.6", ""},
        cli_case{"unknown_command", {"frobnicate"}, "", 255, "\n" + usage + "\n", grammar},
        cli_case{"extra_argument", {"download-product", "extra"}, "", 255, "\n" + usage + "\n",
                 "Unexpected argument: download-product, extra"},
        cli_case{"option_without_command", {"--latest"}, "", 255, "\n" + usage + "\n", grammar},
        cli_case{"list_without_command", {"--list"}, "", 255, "\n" + usage + "\n", grammar},
        cli_case{"latest_and_list", {"download-product", "--latest", "--list"}, "", 255, "\n" + usage + "\n",
                 "Unexpected argument: download-product, --latest, --list"},
        cli_case{"latest_and_package", {"download-product", "--package=a.zip", "--latest"}, "", 255, "\n" + usage + "\n",
                 "Unexpected argument: download-product, --package=a.zip, --latest"},
        cli_case{"package_and_list", {"download-product", "--list", "--package", "a.zip"}, "", 255, "\n" + usage + "\n",
                 "Unexpected argument: download-product, --list, --package, a.zip"},
        cli_case{"package_without_name", {"download-product", "--package"}, "", 255, "\n" + usage + "\n",
                 "--package requires an argument"},
        cli_case{"overwrite_and_list", {"download-product", "--list", "--overwrite"}, "", 255, "\n" + usage + "\n",
                 "Unexpected argument: download-product, --list, --overwrite"},
        cli_case{"overwrite_without_command", {"--overwrite"}, "", 255, "\n" + usage + "\n", grammar},
        cli_case{"overwrite_with_a_value", {"download-product", "--overwrite=yes"}, "", 255, "\n" + usage + "\n",
                 "--overwrite must not have an argument"},
        cli_case{"overwrite_with_latest", {"download-product", "--overwrite", "--latest", "--arch=x64"}, "", 1, os_prompt,
                 unknown_os},
        cli_case{"overwrite_with_package", {"download-product", "--package=a.zip", "--overwrite", "--ostype=ubuntu"}, "",
                 1, arch_prompt, unknown_os},
        cli_case{"overwrite_with_the_numbered_pick", {"download-product", "--overwrite"}, "x64\nubuntu\n", 1,
                 arch_prompt + os_prompt + "Invalid answer !\n" + os_prompt, unknown_os},
        cli_case{"list_asks_the_target", {"download-product", "--list"}, "x64\nubuntu\n", 1,
                 arch_prompt + os_prompt + "Invalid answer !\n" + os_prompt, unknown_os},
        cli_case{"package_asks_the_target", {"download-product", "--package=a.zip", "--ostype=ubuntu"}, "", 1, arch_prompt,
                 unknown_os},
        cli_case{"no_argument_input_closed", {}, "", 255,
                 "Enter command to run (download-product) : \n" + usage + "\n", grammar},
        cli_case{"unknown_os_asks_nothing", {"download-product", "--ostype=ubuntu", "--arch=x64"}, "", 1, "", unknown_os},
        cli_case{"values_passed_unchanged", {"download-product", "--ostype=DEBIAN ", "--arch=X64"}, "", 1, "", unknown_os},
        cli_case{"bad_arch", {"download-product", "--ostype=redhat", "--arch=x86"}, "", 1, "",
                 "\nFail to download product: Invalid architecture\n"},
        cli_case{"input_closed_before_questions", {"download-product"}, "", 1, arch_prompt + os_prompt, unknown_os},
        cli_case{"only_os_asked", {"download-product", "--arch=arm64", "--latest"}, "", 1, os_prompt, unknown_os},
        cli_case{"only_arch_asked", {"download-product", "--ostype=ubuntu"}, "x86\nARM64\n", 1,
                 arch_prompt + "Invalid answer !\n" + arch_prompt, unknown_os},
        cli_case{"command_asked_then_targets", {}, "download-product\n", 1,
                 "Enter command to run (download-product) : " + arch_prompt + os_prompt, unknown_os},
        cli_case{"command_in_capitals_runs", {}, "DOWNLOAD-PRODUCT\n", 1,
                 "Enter command to run (download-product) : " + arch_prompt + os_prompt, unknown_os},
        cli_case{"missing_settings", {"download-product", "--ostype=debian", "--arch=x64"}, "", 1, "",
                 "\nFail to download product: VELKIN_STORAGE_ACCOUNT is not set\n"}),
    [](const testing::TestParamInfo<cli_case>& info) { return std::string(info.param.what); });

// --- the whole command against a seeded repository ---------------------------

class DownloadProductEndToEnd : public testing::Test {
protected:
    // Packages for debian/x64, oldest first, then the rest of the catalogue.
    static constexpr const char* debian_x64[] = {
        "cvn-sdk-23.3.0-deb.zip",          "cvn-gpu-base-deb-amd64-1.0.zip", "cvn-gpu-plvex-deb-amd64-1.0.zip",
        "cvn-gpu-vex-deb-amd64-1.0.zip",   "cvn-sdk-24.1.0-deb-amd64.zip",   "cvn-gpu-karst-deb-amd64-2.0.zip",
    };

    static void SetUpTestSuite()
    {
        azurite_instance& azurite = azurite_instance::shared();
        account = new std::string(azurite.fresh_account());
        scoped_temp_dir files;
        seed_request seed;
        seed.account = *account;
        seed.spacing_ms = 1100;  // Last-Modified has one-second steps
        std::vector<std::string> names(std::begin(debian_x64), std::end(debian_x64));
        names.insert(names.end(), {"cvn-sdk-23.3.0-rpm.zip", "cvn-gpu-vex-rpm-aarch64.zip"});
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            const fs::path zip = files.path() / name;
            write_zip(zip, {{"docs/" + name + ".txt", "about " + name},
                            {"common/LICENSE", "license from " + name},
                            {"bin/", ""}});
            seed.blobs.push_back({name, zip.string(), ""});
            if (i < std::size(debian_x64))
                debian_x64_sizes[i] = fs::file_size(zip);
        }
        seed.blobs.push_back({"cvn-sdk-24.1.0-windows-x86_64.html", "", "<html>notes</html>"});
        seed.blobs.push_back({"cvn-gpu-base-rpm-x86_64-1.0.zip", "", "not for these targets"});
        seed.blobs.push_back({"cvn-sdk-24.2.0-deb.zip", "", "waived for windows only"});
        seed.blobs.push_back({"cvn-gpu-karst-rpm-x86_64-broken.zip", "", "this is not a zip archive"});
        seeded_from = std::time(nullptr);
        sas = new std::string(azurite.seed(seed));
        seeded_until = std::time(nullptr);
    }
    static void TearDownTestSuite()
    {
        delete account;
        delete sas;
    }

    process_result velkin(const std::vector<std::string>& args, const std::string& input = "",
                          bool stderr_on_terminal = false)
    {
        return run_velkin(args, input,
                          {{"HOME", home.path().string()},
                           {"TMPDIR", tmp.path().string()},
                           {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                           {"VELKIN_BLOB_ENDPOINT", azurite_instance::shared().endpoint(*account)},
                           {"VELKIN_SAS_TOKEN", "?" + *sas}},
                          stderr_on_terminal);
    }

    static std::string listing()
    {
        std::string text = "\nThe following  packages are available :\n";
        for (size_t i = 0; i < std::size(debian_x64); ++i)
            text += "[ " + std::to_string(i + 1) + "] " + debian_x64[i] + "\n";
        return text;
    }

    std::vector<std::string> installed() const
    {
        std::vector<std::string> names;
        if (fs::exists(home.path() / "corvane"))
            for (const auto& entry : fs::directory_iterator(home.path() / "corvane"))
                if (entry.path().filename() != ".velkin-known")  // velkin's records, looked at on purpose elsewhere
                    names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string* account;
    static std::string* sas;
    static inline uint64_t debian_x64_sizes[std::size(debian_x64)];
    static inline int64_t seeded_from, seeded_until;  // seconds, around the uploads
    scoped_temp_dir home;
    scoped_temp_dir tmp;
};
std::string* DownloadProductEndToEnd::account;
std::string* DownloadProductEndToEnd::sas;

TEST_F(DownloadProductEndToEnd, ListsOldestFirstAndFetchesTheChosenNumber)
{
    const auto result = velkin({"download-product", "--ostype=Debian", "--arch=X64"}, "0\n-1\n7\n\n2 please\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::string refused = number_prompt + "Invalid product index !\n";
    EXPECT_EQ(result.out, listing() + refused + refused + refused + number_prompt + number_prompt);
    EXPECT_EQ(installed(), (std::vector<std::string>{"LICENSE", "cvn-gpu-base-deb-amd64-1.0.zip",
                                                     "cvn-gpu-base-deb-amd64-1.0.zip.txt"}));
    EXPECT_EQ(read_file(home.path() / "corvane/LICENSE"), "license from cvn-gpu-base-deb-amd64-1.0.zip");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(DownloadProductEndToEnd, AsksForTheTargetAndKeepsFilesOfAnEarlierRun)
{
    auto first = velkin({}, "download-product\nx64\ndebian\n1\n");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Enter command to run (download-product) : " + arch_prompt + os_prompt + listing() + number_prompt);
    auto second = velkin({"download-product", "--arch=x64", "--ostype=debian"}, "6\n");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(installed(), (std::vector<std::string>{"LICENSE", "cvn-gpu-karst-deb-amd64-2.0.zip",
                                                     "cvn-gpu-karst-deb-amd64-2.0.zip.txt", "cvn-sdk-23.3.0-deb.zip",
                                                     "cvn-sdk-23.3.0-deb.zip.txt"}));
    EXPECT_EQ(read_file(home.path() / "corvane/LICENSE"), "license from cvn-sdk-23.3.0-deb.zip");
}

TEST_F(DownloadProductEndToEnd, LatestTakesTheFourNewestWithoutAsking)
{
    const auto result = velkin({"download-product", "--ostype=debian", "--arch=x64", "--latest"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(installed(), (std::vector<std::string>{
                               "LICENSE", "cvn-gpu-karst-deb-amd64-2.0.zip", "cvn-gpu-karst-deb-amd64-2.0.zip.txt",
                               "cvn-gpu-plvex-deb-amd64-1.0.zip", "cvn-gpu-plvex-deb-amd64-1.0.zip.txt",
                               "cvn-gpu-vex-deb-amd64-1.0.zip", "cvn-gpu-vex-deb-amd64-1.0.zip.txt",
                               "cvn-sdk-24.1.0-deb-amd64.zip", "cvn-sdk-24.1.0-deb-amd64.zip.txt"}));
    // Newest first: the karst package placed its LICENSE before the others could.
    EXPECT_EQ(read_file(home.path() / "corvane/LICENSE"), "license from cvn-gpu-karst-deb-amd64-2.0.zip");
}

TEST_F(DownloadProductEndToEnd, LatestWithFewerPackagesTakesThemAll)
{
    const auto result = velkin({"download-product", "--ostype=redhat", "--arch=arm64", "--latest"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(installed(), (std::vector<std::string>{"LICENSE", "cvn-gpu-vex-rpm-aarch64.zip",
                                                     "cvn-gpu-vex-rpm-aarch64.zip.txt", "cvn-sdk-23.3.0-rpm.zip",
                                                     "cvn-sdk-23.3.0-rpm.zip.txt"}));
    EXPECT_EQ(read_file(home.path() / "corvane/LICENSE"), "license from cvn-gpu-vex-rpm-aarch64.zip");
}

TEST_F(DownloadProductEndToEnd, AnEmptyListEndsNormally)
{
    const auto result = velkin({"download-product", "--ostype=windows", "--arch=x64"}, "1\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\nNo package is available for download for this target.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(home.path() / "corvane"));
}

TEST_F(DownloadProductEndToEnd, ANonNumberEndsWithStoi)
{
    for (const char* answer : {"two\n", "99999999999\n"}) {
        const auto result = velkin({"download-product", "--ostype=debian", "--arch=x64"}, answer);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, listing() + number_prompt);
        EXPECT_EQ(result.err, "\nFail to download product: stoi\n");
    }
    const auto closed = velkin({"download-product", "--ostype=debian", "--arch=x64"}, "");
    EXPECT_EQ(closed.err, "\nFail to download product: stoi\n");
}

TEST_F(DownloadProductEndToEnd, ABrokenArchiveIsKeptAndTheScratchRemoved)
{
    // redhat/x64 lists cvn-sdk-23.3.0-rpm.zip, cvn-gpu-base-rpm-x86_64-1.0.zip, then this one.
    const auto result = velkin({"download-product", "--ostype=redhat", "--arch=x64"}, "3\n");
    const fs::path archive = home.path() / "corvane/cvn-gpu-karst-rpm-x86_64-broken.zip";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nFail to download product: Unable to open ZIP archive " + archive.string() + "\n");
    EXPECT_EQ(read_file(archive), "this is not a zip archive");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(DownloadProductEndToEnd, WithoutHomeNothingIsCreated)
{
    auto result = run_velkin({"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "",
                             {{"HOME", std::nullopt},
                              {"TMPDIR", tmp.path().string()},
                              {"VELKIN_BLOB_ENDPOINT", azurite_instance::shared().endpoint(*account)},
                              {"VELKIN_SAS_TOKEN", *sas}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nFail to download product: HOME is not set: cannot find the installation directory\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(DownloadProductEndToEnd, TheTokenNeverShows)
{
    const std::string secret = "sv=2021-08-06&sr=c&sp=rl&se=2099-01-01&sig=VELKINSECRETe2e0123456789%3D";
    auto result = run_velkin({"download-product", "--ostype=debian", "--arch=x64"}, "1\n",
                             {{"HOME", home.path().string()},
                              {"TMPDIR", tmp.path().string()},
                              {"VELKIN_BLOB_ENDPOINT", azurite_instance::shared().endpoint(*account)},
                              {"VELKIN_SAS_TOKEN", secret}});
    EXPECT_EQ(result.status, 1);
    // The designed line, then why: from the token's own fields, never the token.
    const std::string why = "The signature of the SAS token in VELKIN_SAS_TOKEN does not match";
    EXPECT_EQ(result.err.rfind("\nFail to download product: Failed to access to repository\n" + why, 0), 0u) << result.err;
    EXPECT_EQ((result.out + result.err).find("VELKINSECRET"), std::string::npos);
}

// --- packages by name, and the list for scripts ------------------------------

TEST_F(DownloadProductEndToEnd, PackageFetchesTheNamedOneWithoutAsking)
{
    const auto result = velkin({"download-product", "--ostype=debian", "--arch=x64", "--package=cvn-gpu-vex-deb-amd64-1.0.zip"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(installed(), (std::vector<std::string>{"LICENSE", "cvn-gpu-vex-deb-amd64-1.0.zip",
                                                     "cvn-gpu-vex-deb-amd64-1.0.zip.txt"}));
}

TEST_F(DownloadProductEndToEnd, PackagesAreFetchedInTheOrderGivenAndCounted)
{
    // The newer one last: --latest would have taken it first.
    const auto result = velkin({"download-product", "--ostype=debian", "--arch=x64", "--package=cvn-sdk-23.3.0-deb.zip",
                                "--package", "cvn-gpu-karst-deb-amd64-2.0.zip"},
                               "", true);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("\r[1/2] cvn-sdk-23.3.0-deb.zip  "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\r[2/2] cvn-gpu-karst-deb-amd64-2.0.zip  "), std::string::npos) << result.err;
    EXPECT_LT(result.err.find("[1/2]"), result.err.find("[2/2]"));
    EXPECT_EQ(installed(), (std::vector<std::string>{"LICENSE", "cvn-gpu-karst-deb-amd64-2.0.zip",
                                                     "cvn-gpu-karst-deb-amd64-2.0.zip.txt", "cvn-sdk-23.3.0-deb.zip",
                                                     "cvn-sdk-23.3.0-deb.zip.txt"}));
    EXPECT_EQ(read_file(home.path() / "corvane/LICENSE"), "license from cvn-sdk-23.3.0-deb.zip");
}

TEST_F(DownloadProductEndToEnd, AnUnknownPackageFailsWithNothingFetched)
{
    // The second is in the container, but for redhat.
    const auto result = velkin({"download-product", "--ostype=debian", "--arch=x64", "--package=cvn-sdk-23.3.0-deb.zip",
                                "--package=cvn-sdk-23.3.0-rpm.zip"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFail to download product: No package named cvn-sdk-23.3.0-rpm.zip for debian/x64\n");
    EXPECT_TRUE(fs::is_empty(home.path()));
    // Nothing for the target at all is no different.
    const auto none = velkin({"download-product", "--ostype=windows", "--arch=x64", "--package=cvn-sdk-23.3.0-deb.zip"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "\nFail to download product: No package named cvn-sdk-23.3.0-deb.zip for windows/x64\n");
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(DownloadProductEndToEnd, ListWritesNameTimeAndSizeOldestFirst)
{
    // The target is asked for as always; the list follows the questions.
    const auto result = velkin({"download-product", "--list"}, "x64\nDebian\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.out.rfind(arch_prompt + os_prompt, 0), 0u) << result.out;
    std::istringstream lines(result.out.substr(arch_prompt.size() + os_prompt.size()));
    std::string line;
    int64_t previous = 0;
    for (size_t i = 0; i < std::size(debian_x64); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << i;
        const std::string head = std::string(debian_x64[i]) + "\t";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        const std::string stamp = line.substr(head.size(), 20);
        EXPECT_EQ(line.substr(head.size() + 20), "\t" + std::to_string(debian_x64_sizes[i]));
        std::tm fields{};
        std::istringstream read(stamp);
        read >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%SZ");
        ASSERT_FALSE(read.fail()) << stamp;
        const int64_t seconds = timegm(&fields);
        EXPECT_GE(seconds, seeded_from) << stamp;
        EXPECT_LE(seconds, seeded_until) << stamp;
        EXPECT_GT(seconds, previous) << stamp;  // uploaded more than a second apart
        previous = seconds;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_FALSE(fs::exists(home.path() / "corvane"));
}

TEST_F(DownloadProductEndToEnd, AnEmptyListWritesNothing)
{
    const auto result = velkin({"download-product", "--ostype=windows", "--arch=x64", "--list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// The same against a scripted service, whose times and sizes are known and
// whose requests can be counted.
TEST(ScriptedRepositoryEndToEnd, ListAndPackageAskOnlyForTheListing)
{
    const auto blob = [](const std::string& name, const std::string& modified, const std::string& length) {
        return "<Blob><Name>" + name + "</Name><Properties><Last-Modified>" + modified +
               "</Last-Modified><Content-Length>" + length + "</Content-Length></Properties></Blob>";
    };
    const std::string page =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"c\"><Blobs>" +
        blob("cvn-sdk-deb-amd64-2.zip", "Tue, 15 Dec 2026 13:30:56 GMT", "2048") +
        blob("cvn-sdk-cvn-gpu-base-deb-amd64.zip", "Mon, 14 Dec 2026 08:00:00 GMT", "0") +
        blob("cvn-sdk-deb-amd64\t1.zip", "Sat, 29 Feb 2020 23:59:59 GMT", "5368709120") +
        "<BlobPrefix><Name>cvn-gpu-karst-deb-amd64/</Name></BlobPrefix></Blobs><NextMarker/></EnumerationResults>";
    scripted_server server([&](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, page);
        if (request.method == "HEAD")  // the virtual directory's time
            return respond(200, "", {{"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"}});
        return respond(500, "no download expected");
    });
    scoped_temp_dir home;
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.path().string()},
        {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
        {"VELKIN_BLOB_ENDPOINT", server.endpoint()},
        {"VELKIN_SAS_TOKEN", "sv=1"}};

    const auto listed = run_velkin({"download-product", "--ostype=debian", "--arch=x64", "--list"}, "", env);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.out, "cvn-sdk-deb-amd64\\t1.zip\t2020-02-29T23:59:59Z\t5368709120\n"
                          "cvn-gpu-karst-deb-amd64/\t2025-01-01T00:00:00Z\t-\n"
                          "cvn-sdk-cvn-gpu-base-deb-amd64.zip\t2026-12-14T08:00:00Z\t0\n"
                          "cvn-sdk-cvn-gpu-base-deb-amd64.zip\t2026-12-14T08:00:00Z\t0\n"
                          "cvn-sdk-deb-amd64-2.zip\t2026-12-15T13:30:56Z\t2048\n");

    // A known name first, then one that is not listed (shown escaped).
    const auto named = run_velkin({"download-product", "--ostype=debian", "--arch=x64",
                                   "--package=cvn-sdk-deb-amd64-2.zip", "--package=cvn-sdk-\x1b[2J.zip"},
                                  "", env);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(named.err, "\nFail to download product: No package named cvn-sdk-\\x1b[2J.zip for debian/x64\n");

    // A list that cannot be written is a failure, not a shorter list.
    process_options to_full_disk;
    to_full_disk.env = env;
    const auto unwritten = run_process({"/bin/sh", "-c", "exec \"$0\" download-product --ostype=debian --arch=x64 --list >/dev/full",
                                        velkin_binary()},
                                       to_full_disk);
    EXPECT_EQ(unwritten.status, 1);
    EXPECT_EQ(unwritten.err, "\nFail to download product: Failed to write the package list\n");

    for (const auto& request : server.requests())
        EXPECT_TRUE(request.find("comp=list") != std::string::npos || request.rfind("HEAD ", 0) == 0) << request;
    EXPECT_EQ(server.request_count(), 6);  // a listing and a properties request per run
    EXPECT_TRUE(fs::is_empty(home.path()));
}
