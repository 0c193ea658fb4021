#include "cli/command.h"

#include "support/azurite.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string usage = docopt_usage;
const std::string arch_prompt = "Enter CPU architecture (x64/arm64) : ";
const std::string os_prompt = "Enter OS type (windows/debian/redhat) : ";
const std::string number_prompt = "Enter the desired package number : ";

process_result run_velkin(const std::vector<std::string>& args, const std::string& input = "",
                          std::map<std::string, std::optional<std::string>> env = {})
{
    std::vector<std::string> argv = {velkin_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options options;
    options.input = input;
    options.env = std::move(env);
    options.timeout_seconds = 120;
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
    EXPECT_NE(usage.find("\n  -h --help                         Show this screen.\n"), std::string::npos);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 18);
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
        for (const auto& name : names) {
            const fs::path zip = files.path() / name;
            write_zip(zip, {{"docs/" + name + ".txt", "about " + name},
                            {"common/LICENSE", "license from " + name},
                            {"bin/", ""}});
            seed.blobs.push_back({name, zip.string(), ""});
        }
        seed.blobs.push_back({"cvn-sdk-24.1.0-windows-x86_64.html", "", "<html>notes</html>"});
        seed.blobs.push_back({"cvn-gpu-base-rpm-x86_64-1.0.zip", "", "not for these targets"});
        seed.blobs.push_back({"cvn-sdk-24.2.0-deb.zip", "", "waived for windows only"});
        seed.blobs.push_back({"cvn-gpu-karst-rpm-x86_64-broken.zip", "", "this is not a zip archive"});
        sas = new std::string(azurite.seed(seed));
    }
    static void TearDownTestSuite()
    {
        delete account;
        delete sas;
    }

    process_result velkin(const std::vector<std::string>& args, const std::string& input = "")
    {
        return run_velkin(args, input,
                          {{"HOME", home.path().string()},
                           {"TMPDIR", tmp.path().string()},
                           {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                           {"VELKIN_BLOB_ENDPOINT", azurite_instance::shared().endpoint(*account)},
                           {"VELKIN_SAS_TOKEN", "?" + *sas}});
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
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string* account;
    static std::string* sas;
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
