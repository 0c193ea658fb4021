// Faults a real network and disk produce, end to end with the velkin
// program: through a fault-injecting proxy in front of Azurite, on small
// file systems, and with hostile archives as packages.
#include "support/checks.h"
#include "support/azurite.h"
#include "support/fault_proxy.h"
#include "support/http_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "repository/download/partial_download.h"

namespace fs = std::filesystem;

namespace {

const char* const small_package = "cvn-sdk-deb-amd64-small.zip";
const char* const big_package = "cvn-gpu-base-deb-amd64-big.zip";
const char* const roomy_package = "cvn-gpu-vex-deb-amd64-roomy.zip";
// 6,000 files of 1,700 bytes, deflated: 9.7 MiB of bytes, 23.4 MiB in 4 KiB blocks
// (23.8 MiB with the staging's small folders).
const char* const many_files_package = "cvn-sdk-windows-x86_64-many.zip";

// What process `pid` has read so far (its rchar); 0 once it is gone.
uint64_t bytes_read_by(int pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string field;
    uint64_t value = 0;
    while (io >> field >> value)
        if (field == "rchar:")
            return value;
    return 0;
}

}  // namespace

class FaultMatrixEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        azurite_instance& azurite = azurite_instance::shared();
        account = new std::string(azurite.fresh_account());
        scoped_temp_dir files;
        const auto zip = [&](const std::string& name, const std::vector<zip_entry>& entries) {
            write_zip(files.path() / name, entries);
            return seeded_blob{name, (files.path() / name).string(), ""};
        };
        seed_request seed;
        seed.account = *account;
        seed.blobs = {
            zip(small_package, {{"bin/small-tool", "small tool"}, {"small-readme.txt", "readme"}}),
            zip(big_package, {{"big.bin", random_bytes(4 << 20), zip_method_t::stored}}),
            // Tiny to download, three MiB once unpacked.
            zip(roomy_package, {{"roomy.bin", std::string(3 << 20, '\0')}}),
        };
        // Hostile and broken archives for redhat/arm64, listed in name order.
        std::vector<zip_entry> tiny;
        for (int i = 0; i < 10000; ++i)
            tiny.push_back({"t/" + std::to_string(100000 + i), "x", zip_method_t::stored});
        std::string long_name;
        while (long_name.size() < 4100)
            long_name += std::string(99, 'n') + "/";
        long_name += "file";
        const std::string hello = "hello\n";
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-1-parent.zip", {{"ok.txt", "ok"}, {"../../evil.txt", "evil"}}));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-2-absolute.zip", {{"/tmp/velkin-fault-absolute.txt", "evil"}}));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-3-encrypted.zip", {raw_entry("secret.txt", 0, hello, hello, 1)}));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-4-bzip2.zip", {{"packed.txt", "bzip2 " + random_bytes(10000), zip_method_t::bzip2}}));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-5-corrupt.zip", {raw_entry("bad.txt", 8, "\xff\xfe garbage", hello)}));
        write_zip(files.path() / "truncated", {{"a.bin", random_bytes(50000)}});
        write_file(files.path() / "cvn-sdk-rpm-aarch64-6-truncated.zip", read_file(files.path() / "truncated").substr(0, 30000));
        seed.blobs.push_back({"cvn-sdk-rpm-aarch64-6-truncated.zip", (files.path() / "cvn-sdk-rpm-aarch64-6-truncated.zip").string(), ""});
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-7-tiny.zip", tiny));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-8-longname.zip", {{long_name, "long"}}));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-9-reserved.zip",
                                 {{".velkin-partial", "x"}, {"a/.velkin-unpack-x", "x"}, {"after.txt", "after"}}));
        seed.blobs.push_back(zip("cvn-sdk-rpm-aarch64-9x-control.zip",
                                 {{"\x01\x02", "nameless"}, {"ok.txt", "ok"}, {"d/\x1b\x07", "nameless too"},
                                  {".\x02", "a dot once read"}}));
        std::vector<zip_entry> many;
        for (int i = 0; i < 6000; ++i)
            many.push_back({"f" + std::to_string(10000 + i) + ".txt", std::string(1700, 'x')});
        seed.blobs.push_back(zip(many_files_package, many));
        sas = new std::string(azurite.seed(seed));
    }
    static void TearDownTestSuite()
    {
        delete account;
        delete sas;
    }

    process_result velkin(const std::string& endpoint, const std::vector<std::string>& args, const std::string& input,
                          std::map<std::string, std::optional<std::string>> extra = {},
                          std::function<void(int pid)> while_running = {}, bool stderr_on_terminal = false)
    {
        // The default stall time-out, but where a case sets one to make a
        // stall quick: a loaded machine's slow answer is no stall.
        std::map<std::string, std::optional<std::string>> env = {
            {"HOME", home.path().string()},  {"TMPDIR", tmp.path().string()},
            {"VELKIN_BLOB_ENDPOINT", endpoint}, {"VELKIN_SAS_TOKEN", *sas},
            {"VELKIN_STORAGE_ACCOUNT", std::nullopt}, {"VELKIN_STALL_TIMEOUT", std::nullopt},
        };
        for (auto& [name, value] : extra)
            env[name] = value;
        std::vector<std::string> argv = {velkin_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        process_options options;
        options.input = input;
        options.env = env;
        options.timeout_seconds = 600;  // only a hang: a loaded machine runs slowly
        options.while_running = std::move(while_running);
        options.stderr_on_terminal = stderr_on_terminal;
        auto result = run_process(argv, options);
        EXPECT_EQ((result.out + result.err).find(signature_of(*sas)), std::string::npos) << "the token was shown";
        return result;
    }

    process_result debian(fault_proxy& proxy, const std::string& number, std::map<std::string, std::optional<std::string>> extra = {})
    {
        return velkin(proxy.endpoint(*account), {"download-product", "--ostype=debian", "--arch=x64"}, number + "\n",
                      std::move(extra));
    }

    static std::string* account;
    static std::string* sas;
    scoped_temp_dir home;
    scoped_temp_dir tmp;
    fs::path corvane = home.path() / "corvane";
};
std::string* FaultMatrixEndToEnd::account;
std::string* FaultMatrixEndToEnd::sas;

TEST_F(FaultMatrixEndToEnd, ServiceStormsWithinAndBeyondTheRetryPolicy)
{
    struct storm_case {
        const char* what;
        std::vector<fault_rule> rules;
        int status;
        std::string err;
        std::string why;  // in the line after it
    };
    const std::string unavailable = "The service was unavailable on every attempt; try again later. [503]\n";
    const std::string broke_off = " broke off on every attempt: the network or the service dropped it.\n";
    const std::string first_chunk = "-1048575\r\n";
    const storm_case cases[] = {
        {"three 503 on a listing page", {{"comp=list", fault_t::status_503, 3}}, 0, "", ""},
        {"four 503 on a listing page", {{"comp=list", fault_t::status_503, 4}}, 1,
         "\nFail to download product: Failed to access to repository\n", unavailable},
        {"dropped connections on listing pages", {{"comp=list", fault_t::drop, 3}}, 0, "", ""},
        {"dropped connections on every page", {{"comp=list", fault_t::drop}}, 1,
         "\nFail to download product: Failed to access to repository\n", broke_off},
        {"503 on every properties request", {{"HEAD ", fault_t::status_503}}, 0, "", ""},
        {"dropped properties requests", {{"HEAD ", fault_t::drop, 5}}, 0, "", ""},
        // Every range of the download goes out at once: the faults hit the
        // attempts at its first chunk (1 MiB), whose end stays put as a
        // retry asks for the rest of it.
        {"three 503 on the download", {{"GET /" + *account + "/licensed-no-encrypt/cvn", fault_t::status_503, 3, first_chunk}}, 0, "", ""},
        {"a download cut off three times", {{"GET /" + *account + "/licensed-no-encrypt/cvn", fault_t::cut_midway, 3, first_chunk}}, 0, "", ""},
        {"a download cut off four times", {{"GET /" + *account + "/licensed-no-encrypt/cvn", fault_t::cut_midway, 4, first_chunk}}, 1,
         "\nFail to download product: Failed to download blob.\n", broke_off},
    };
    // Each case waits out its retries: they run side by side, each with a
    // home and a proxy of its own.
    run_each_at_once(std::size(cases), [&](size_t i) {
        const storm_case& c = cases[i];
        scoped_temp_dir fresh_home;
        fault_proxy proxy(azurite_instance::shared().port(), c.rules);
        auto result = velkin(proxy.endpoint(*account), {"download-product", "--ostype=debian", "--arch=x64"}, "2\n",
                             {{"HOME", fresh_home.path().string()}});
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << c.what;
        const std::string why = result.err.substr(std::min(c.err.size(), result.err.size()));
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << result.err;
        if (c.why.empty()) {
            EXPECT_EQ(why, "") << c.what;
        }
        const fs::path archive = fresh_home.path() / "corvane" / big_package;
        if (c.status == 0) {
            EXPECT_NE(result.out.find("[ 2] " + std::string(big_package)), std::string::npos) << c.what;
            EXPECT_EQ(fs::file_size(fresh_home.path() / "corvane/big.bin"), 4u << 20) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(archive)) << c.what;
        }
        // What arrived of a download that failed waits for the next run; nothing else stays.
        const bool download_failed = c.err.find("Failed to download blob.") != std::string::npos;
        EXPECT_EQ(fs::exists(fresh_home.path() / "corvane/.velkin-partial"), download_failed) << c.what;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.what;
    });
}

TEST_F(FaultMatrixEndToEnd, AStalledAnswerNeverHangs)
{
    const std::vector<std::string> matches = {"comp=list", "HEAD ", "GET /" + *account + "/licensed-no-encrypt/cvn"};
    run_each_at_once(matches.size(), [&](size_t i) {
        const std::string& match = matches[i];
        // The proxy holds the request's connection, silent, until velkin
        // gives up on it.
        fault_proxy proxy(azurite_instance::shared().port(), {{match, fault_t::stall}});
        // A home of its own: a package already in place would not be downloaded at all.
        scoped_temp_dir fresh_home;
        // Short, to be quick, yet long enough that the requests that are not
        // stalled never look so on a loaded machine.
        auto result = debian(proxy, "1", {{"VELKIN_STALL_TIMEOUT", "5"}, {"HOME", fresh_home.path().string()}});
        // Four attempts of 5 s and the waits between them: had the setting
        // been ignored, four of the default 60 s.
        EXPECT_LT(result.seconds, 120) << match;
        if (match == "HEAD ") {
            EXPECT_EQ(result.status, 0) << result.err;  // the listing's own dates stand in
        } else {
            EXPECT_EQ(result.status, 1) << match;
        }
    });
}

TEST_F(FaultMatrixEndToEnd, TheServiceStopsInTheMiddleOfADownload)
{
    azurite_instance azurite;
    const std::string account = azurite.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"payload.bin", random_bytes(48 << 20), zip_method_t::stored}});
    const std::string sas = azurite.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});
    fault_proxy proxy(azurite.port(), {{"GET /" + account + "/licensed-no-encrypt/cvn", fault_t::throttle}});

    fs::create_directories(corvane);
    write_file(corvane / "cvn-sdk-deb-amd64.zip", "the archive of an earlier run");
    auto running = std::async(std::launch::async, [&] {
        // Two streams at the proxy's slow pace: seconds for the whole blob.
        return velkin(proxy.endpoint(account), {"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "",
                      {{"VELKIN_SAS_TOKEN", sas}, {"VELKIN_DOWNLOAD_STREAMS", "2"}});
    });
    // Stop the service once the download is under way: a MiB of it relayed.
    while (proxy.bytes_answered("GET /" + account + "/licensed-no-encrypt/cvn") < (1 << 20) &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    azurite.kill_now();
    const auto result = running.get();

    EXPECT_EQ(result.status, 1);
    const std::string designed = "\nFail to download product: Failed to download blob.\n";
    EXPECT_EQ(result.err.substr(0, designed.size()), designed);
    EXPECT_GT(result.err.size(), designed.size()) << "a line that says why";
    // The earlier archive is intact; what arrived waits for the next run.
    const auto tree = tree_of(corvane);
    ASSERT_EQ(tree.size(), 4u) << testing::PrintToString(tree);
    EXPECT_EQ(tree[0], ".velkin-partial/");
    EXPECT_EQ(fs::path(tree[1]).extension(), ".part");
    EXPECT_EQ(fs::path(tree[2]).extension(), ".state");
    EXPECT_EQ(tree[3], "cvn-sdk-deb-amd64.zip");
    EXPECT_EQ(read_file(corvane / "cvn-sdk-deb-amd64.zip"), "the archive of an earlier run");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(FaultMatrixEndToEnd, NotEnoughSpaceIsFoundBeforeWriting)
{
    fault_proxy proxy(azurite_instance::shared().port(), {});
    {
        // Downloading: the archive does not fit.
        scoped_tmpfs small(home.path(), "size=1m");
        if (!small.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here";
        auto result = debian(proxy, "2");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "\nFail to download product: Not enough space in " + (corvane / ".velkin-partial").string() +
                                  ": 4.0 MiB needed, 1.0 MiB free\n");
        EXPECT_EQ(tree_of(home.path()), (std::vector<std::string>{"corvane/"}));
        // The listed size tells it before any request for the blob.
        EXPECT_EQ(proxy.count_matching("GET /" + *account + "/licensed-no-encrypt/" + big_package), 0);
    }
    {
        // Unpacking: the archive fits, what it holds does not.
        scoped_tmpfs small(home.path(), "size=1m");
        auto result = debian(proxy, "3");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("\nFail to download product: Not enough space in " + corvane.string() + ": 3.0 MiB needed, ", 0), 0u)
            << result.err;
        EXPECT_EQ(tree_of(home.path()), (std::vector<std::string>{"corvane/", "corvane/" + std::string(roomy_package)}));
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
    {
        // Files take whole blocks: their bytes would fit, their blocks do not.
        scoped_tmpfs small(home.path(), "size=20m");
        auto result = velkin(proxy.endpoint(*account), {"download-product", "--ostype=windows", "--arch=x64"}, "1\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("\nFail to download product: Not enough space in " + corvane.string() + ": 23.8 MiB needed, ", 0), 0u)
            << result.err;
        EXPECT_EQ(tree_of(home.path()), (std::vector<std::string>{"corvane/", "corvane/" + std::string(many_files_package)}));
    }
    {
        // Room for the blocks, too few inodes for the files: told before unpacking.
        scoped_tmpfs few(home.path(), "size=64m,nr_inodes=3000");
        auto result = velkin(proxy.endpoint(*account), {"download-product", "--ostype=windows", "--arch=x64"}, "1\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("\nFail to download product: Not enough inodes in " + corvane.string() + ": 6104 needed, ", 0), 0u)
            << result.err;
        EXPECT_EQ(tree_of(home.path()), (std::vector<std::string>{"corvane/", "corvane/" + std::string(many_files_package)}));
    }
    {
        // A file system that tells no size (ramfs: no limit but memory) is not checked.
        scoped_mount unsized(home.path(), "ramfs", "");
        auto result = debian(proxy, "2");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(fs::file_size(corvane / "big.bin"), 4u << 20);
    }
    {
        // The unpacked size is asked for once: unpacked beside the
        // installation, the files are placed by links, not copied.
        scoped_tmpfs roomy(home.path(), "size=5m");
        auto result = debian(proxy, "3");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(fs::file_size(corvane / "roomy.bin"), 3u << 20);
        EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{roomy_package, "roomy.bin"}));
    }
}

TEST_F(FaultMatrixEndToEnd, TheTemporaryDirectoryIsNeitherNeededNorUsed)
{
    fault_proxy proxy(azurite_instance::shared().port(), {});
    std::unique_ptr<scoped_tmpfs> small;
    const std::pair<const char*, std::function<std::string()>> cases[] = {
        {"missing", [] { return std::string("/nonexistent/velkin-tmp"); }},
        {"too small for the unpacked files",
         [&] {
             small = std::make_unique<scoped_tmpfs>(tmp.path(), "size=1m");
             return tmp.path().string();
         }},
    };
    for (const auto& [what, arrange] : cases) {
        scoped_temp_dir fresh_home;
        auto result = debian(proxy, "3", {{"HOME", fresh_home.path().string()}, {"TMPDIR", arrange()}});
        EXPECT_EQ(result.status, 0) << what << ": " << result.err;
        EXPECT_EQ(fs::file_size(fresh_home.path() / "corvane/roomy.bin"), 3u << 20) << what;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << what;
    }
}

TEST_F(FaultMatrixEndToEnd, UnusableFoldersFailBeforeAnyDownload)
{
    struct folder_case {
        const char* what;
        std::function<bool()> arrange;  // false: cannot be set up here
        std::map<std::string, std::optional<std::string>> env;
        std::string err_start;
    };
    std::unique_ptr<scoped_tmpfs> read_only;
    const folder_case cases[] = {
        {"installation folder is a file", [&] { write_file(corvane, "x"); return true; }, {},
         "\nFail to download product: filesystem error: cannot create directory: File exists"},
        {"read-only home",
         [&] {
             read_only = std::make_unique<scoped_tmpfs>(home.path(), "size=1m,ro");
             return read_only->mounted();
         },
         {}, "\nFail to download product: filesystem error: cannot create directory: Read-only file system"},
    };
    for (const auto& c : cases) {
        if (!c.arrange())
            continue;
        fault_proxy proxy(azurite_instance::shared().port(), {});
        auto result = debian(proxy, "1", c.env);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << c.what << ": " << result.err;
        EXPECT_EQ(proxy.count_matching("GET /" + *account + "/licensed-no-encrypt/cvn"), 0) << c.what;
        read_only.reset();
        std::error_code ignored;
        fs::remove(corvane, ignored);
    }
}

TEST_F(FaultMatrixEndToEnd, HostileArchivesAsPackages)
{
    struct hostile_case {
        const char* number;
        int status;
        std::string err;  // empty: any failure text
    };
    const hostile_case cases[] = {
        {"1", 1, "Refusing archive entry outside the destination: ../../evil.txt"},
        {"2", 1, "Refusing archive entry outside the destination: /tmp/velkin-fault-absolute.txt"},
        {"3", 1, "Unable to open file secret.txt\nsecret.txt is encrypted, and velkin does not read encrypted entries"},
        {"4", 0, ""},
        {"5", 1, "Failed to read file bad.txt"},
        {"6", 1, ""},
        {"7", 0, ""},
        {"8", 0, ""},  // folders past any length a file system takes: they are never made
        {"9", 0, ""},
        {"10", 0, ""},
    };
    fault_proxy proxy(azurite_instance::shared().port(), {});
    for (const auto& c : cases) {
        scoped_temp_dir fresh_home;
        auto result = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"},
                             std::string(c.number) + "\n", {{"HOME", fresh_home.path().string()}});
        EXPECT_EQ(result.status, c.status) << c.number << ": " << result.err;
        if (!c.err.empty()) {
            EXPECT_EQ(result.err, "\nFail to download product: " + c.err + "\n") << c.number;
        }
        if (c.status == 1) {
            EXPECT_EQ(result.err.rfind("\nFail to download product: ", 0), 0u) << c.number;
        }
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.number;
        EXPECT_FALSE(fs::exists("/tmp/velkin-fault-absolute.txt"));
        EXPECT_FALSE(fs::exists(fresh_home.path() / "evil.txt"));
    }
    scoped_temp_dir fresh_home;
    auto bzip2 = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"}, "4\n",
                        {{"HOME", fresh_home.path().string()}});
    EXPECT_EQ(read_file(fresh_home.path() / "corvane/packed.txt").substr(0, 6), "bzip2 ");
    EXPECT_EQ(fs::file_size(fresh_home.path() / "corvane/packed.txt"), 10006u);
    auto tiny = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"}, "7\n",
                       {{"HOME", fresh_home.path().string()}});
    // Both archives, the bzip2 entry's file and the ten thousand tiny ones.
    EXPECT_EQ(tree_of(fresh_home.path() / "corvane").size(), 3u + 10000u);
    auto deep = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"}, "8\n",
                       {{"HOME", fresh_home.path().string()}});
    EXPECT_EQ(read_file(fresh_home.path() / "corvane/file"), "long") << deep.err;

    // Entries named like velkin's own files are skipped, and downloads go on working.
    scoped_temp_dir other_home;
    const fs::path corvane = other_home.path() / "corvane";
    auto reserved = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"}, "9\n",
                           {{"HOME", other_home.path().string()}});
    EXPECT_EQ(reserved.status, 0);
    const std::string where = ": velkin keeps that name for its own use in " + corvane.string() + "\n";
    EXPECT_EQ(reserved.err,
              "Skipping archive entry .velkin-partial" + where + "Skipping archive entry a/.velkin-unpack-x" + where);
    EXPECT_EQ(read_file(corvane / "after.txt"), "after");
    // Entries whose own names are nothing but control characters, or a dot
    // and them, are skipped, each with a line.
    auto control = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"}, "10\n",
                          {{"HOME", other_home.path().string()}});
    EXPECT_EQ(control.status, 0);
    EXPECT_EQ(control.err, "Skipping archive entry \\x01\\x02: its file name is nothing but control characters\n"
                           "Skipping archive entry d/\\x1b\\x07: its file name is nothing but control characters\n"
                           "Skipping archive entry .\\x02: its file name is \".\" once its control characters are left out\n");
    EXPECT_EQ(read_file(corvane / "ok.txt"), "ok");
    fs::remove(corvane / "ok.txt");
    fs::remove(corvane / "cvn-sdk-rpm-aarch64-9x-control.zip");
    auto next = velkin(proxy.endpoint(*account), {"download-product", "--ostype=redhat", "--arch=arm64"}, "4\n",
                       {{"HOME", other_home.path().string()}});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"after.txt", "cvn-sdk-rpm-aarch64-4-bzip2.zip",
                                                          "cvn-sdk-rpm-aarch64-9-reserved.zip", "packed.txt"}));
}

TEST_F(FaultMatrixEndToEnd, UnpackingStoppedByASignalOrKilled)
{
    azurite_instance& azurite = azurite_instance::shared();
    const std::string account = azurite.fresh_account();
    scoped_temp_dir files;
    // Small to download, long enough to unpack to be caught at it.
    write_zip(files.path() / "p.zip", {{"first.txt", "first"}, {"zeros.bin", std::string(128 << 20, '\0')}});
    const std::string sas = azurite.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});
    fault_proxy proxy(azurite.port(), {});
    const auto staging_in = [](const fs::path& folder) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(".velkin-unpack-", 0) == 0)
                return true;
        return false;
    };
    for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        scoped_temp_dir fresh_home;
        const fs::path corvane = fresh_home.path() / "corvane";
        const std::map<std::string, std::optional<std::string>> env = {{"HOME", fresh_home.path().string()},
                                                                      {"VELKIN_SAS_TOKEN", sas}};
        const std::vector<std::string> args = {"download-product", "--ostype=debian", "--arch=x64", "--latest"};
        bool sent = false;
        auto stopped = velkin(proxy.endpoint(account), args, "", env, [&](int pid) {
            // Unpacking starts during the download: wait for the archive too.
            if (!sent && fs::exists(corvane / "cvn-sdk-deb-amd64.zip") && staging_in(corvane)) {
                ::kill(pid, signal);
                sent = true;
            }
        });
        ASSERT_TRUE(sent);
        EXPECT_EQ(stopped.status, 128 + signal);
        if (signal != SIGKILL) {
            // Nothing placed, no staging folder left.
            EXPECT_EQ(stopped.err, "Interrupted\n");
            EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"cvn-sdk-deb-amd64.zip"}));
            continue;
        }
        // What the killed run left goes with the next run.
        EXPECT_TRUE(staging_in(corvane));
        auto next = velkin(proxy.endpoint(account), args, "", env);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{"cvn-sdk-deb-amd64.zip", "first.txt", "zeros.bin"}));
    }
}

TEST_F(FaultMatrixEndToEnd, ASignalWhileTheArchiveInPlaceIsHashedEndsTheRunAtOnce)
{
    // A re-run whose archive in place has no record: it is hashed, and its
    // MD5 compared with the listed one, before anything is fetched. 20 GiB,
    // sparse: half a minute of hashing or more, no disk.
    const std::string name = "cvn-sdk-deb-amd64-huge.zip";
    const uint64_t size = uint64_t{5} << 32;
    served_blob huge{"", "\"0x8DCVELKIN0002\"", md5_base64("another blob's bytes")};
    listed_served_blob listed(name, "Tue, 15 Dec 2026 13:30:56 GMT", huge);
    listed.size = size;
    scripted_server server([&](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, listing_xml({listed}));
        return respond(500, "no download expected");
    });
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(corvane);
        fs::create_directories(corvane);
        { std::ofstream(corvane / name); }
        fs::resize_file(corvane / name, size);
        const int listed_before = server.request_count();
        std::chrono::steady_clock::time_point sent_at{};
        auto stopped = velkin(server.endpoint(), {"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "",
                              {}, [&](int pid) {
                                  // Sent once the hashing has read 64 MiB of the archive.
                                  if (sent_at == std::chrono::steady_clock::time_point{} &&
                                      server.request_count() > listed_before && bytes_read_by(pid) >= (64u << 20)) {
                                      ::kill(pid, signal);
                                      sent_at = std::chrono::steady_clock::now();
                                  }
                              });
        ASSERT_NE(sent_at, std::chrono::steady_clock::time_point{});
        // Ended long before the rest of the hashing could have.
        EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::seconds(15));
        EXPECT_EQ(stopped.status, 128 + signal);
        EXPECT_EQ(stopped.err, "Interrupted\n");
        // Stopped while hashing: had it gone on, the MD5 would have differed and a download begun.
        EXPECT_EQ(server.request_count(), listed_before + 1);
        EXPECT_FALSE(fs::exists(corvane / ".velkin-known"));
        EXPECT_EQ(fs::file_size(corvane / name), size);
    }
}

TEST_F(FaultMatrixEndToEnd, ARunThatNotedASignalNeverEndsWithStatusZero)
{
    // The signal comes while the listing is answered, that lists nothing:
    // whether the transfer or the end of the command notices it, the run
    // ends as interrupted.
    std::atomic<int> velkin_pid{0};
    scripted_server server([&](const http_request&) {
        // Told at once by the test's first look at the running program.
        while (velkin_pid.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(velkin_pid.load(), SIGINT);
        return respond(200, list_page_xml({}));
    });
    auto stopped = velkin(server.endpoint(), {"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "", {},
                          [&](int pid) { velkin_pid = pid; });
    EXPECT_EQ(stopped.status, 130);
    EXPECT_EQ(stopped.err, "Interrupted\n");
}

TEST_F(FaultMatrixEndToEnd, ASecondRunWithNothingNewCostsTheListingAlone)
{
    fault_proxy proxy(azurite_instance::shared().port(), {});
    const std::vector<std::string> latest = {"download-product", "--ostype=debian", "--arch=x64", "--latest"};
    auto first = velkin(proxy.endpoint(*account), latest, "");
    ASSERT_EQ(first.status, 0) << first.err;
    const auto placed = tree_of(corvane);
    const size_t before = proxy.requests().size();
    fs::remove(corvane / "first.txt");

    auto second = velkin(proxy.endpoint(*account), latest, "");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, "");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_NE(requests.back().find("comp=list"), std::string::npos) << requests.back();
    EXPECT_EQ(tree_of(corvane), placed);  // the file removed is placed again from the archive in place
}

TEST_F(FaultMatrixEndToEnd, TheMeterIsShownOnATerminalOnStandardErrorOnly)
{
    fault_proxy proxy(azurite_instance::shared().port(), {});
    auto shown = velkin(proxy.endpoint(*account), {"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "", {},
                        {}, true);
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Newest first, each named with its place among the picks, each ending
    // with the size, the time taken and the rate.
    for (const std::string& line : {"[1/3] " + std::string(roomy_package) + "  ", "[2/3] " + std::string(big_package) + "  4.0 MiB in ",
                                    "[3/3] " + std::string(small_package) + "  "})
        EXPECT_NE(shown.err.find("\r" + line), std::string::npos) << line << " in " << shown.err;
    EXPECT_NE(shown.err.find("/s\r\n"), std::string::npos);  // the line is ended (the terminal adds the \r)
    EXPECT_EQ(shown.out, "");
    // Without a terminal there is no meter at all.
    scoped_temp_dir other_home;
    auto quiet = velkin(proxy.endpoint(*account), {"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "",
                        {{"HOME", other_home.path().string()}});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

// --- interrupted runs and resumed downloads ---------------------------------

namespace {

// A repository of its own holding one large package, slowed by the proxy so
// that its download takes seconds: four streams of 1 MiB chunks at about
// 4 MiB/s each.
struct large_package {
    std::string account, sas, name = "cvn-sdk-deb-amd64-large.zip", archive;

    explicit large_package(unsigned seed) : account(azurite_instance::shared().fresh_account()) { replace(seed); }
    // Uploads another archive under the same name.
    void replace(unsigned seed)
    {
        scoped_temp_dir files;
        write_zip(files.path() / "large.zip", {{"large.bin", random_bytes(24 << 20, seed), zip_method_t::stored}});
        archive = read_file(files.path() / "large.zip");
        sas = azurite_instance::shared().seed({account, {{name, (files.path() / "large.zip").string(), ""}}});
    }
    std::string blob_path() const { return "/" + account + "/licensed-no-encrypt/" + name; }
};

const std::map<std::string, std::optional<std::string>> four_streams = {
    {"VELKIN_DOWNLOAD_STREAMS", "4"}, {"VELKIN_DOWNLOAD_CHUNK_MIB", "1"}};

}  // namespace

class ResumeEndToEnd : public FaultMatrixEndToEnd {
protected:
    // Runs velkin --latest on the package, sending `signal` once the proxy
    // has relayed `after` bytes of it (no signal with 0), at `signalled`.
    process_result fetch(const large_package& package, fault_proxy& proxy, int signal = 0, uint64_t after = 0)
    {
        auto env = four_streams;
        env["VELKIN_SAS_TOKEN"] = package.sas;
        bool sent = false;
        return velkin(proxy.endpoint(package.account), {"download-product", "--ostype=debian", "--arch=x64", "--latest"}, "",
                      env, [&](int pid) {
                          if (signal != 0 && !sent && proxy.bytes_answered(package.blob_path()) >= after) {
                              ::kill(pid, signal);
                              sent = true;
                              signalled = std::chrono::steady_clock::now();
                          }
                      });
    }
    // The record file in the partial folder, if there is one.
    std::optional<fs::path> record_path()
    {
        const fs::path folder = corvane / ".velkin-partial";
        if (!fs::is_directory(folder))
            return std::nullopt;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".state")
                return entry.path();
        return std::nullopt;
    }
    // What the partial folder holds for the package: its record, parsed.
    std::optional<download_state> record_of(const large_package& package)
    {
        const auto path = record_path();
        return path ? parse_partial_record(read_file(*path), package.name) : std::nullopt;
    }
    fault_proxy slowed(const large_package& package)
    {
        return fault_proxy(azurite_instance::shared().port(), {{"GET " + package.blob_path(), fault_t::throttle}});
    }
    std::chrono::steady_clock::time_point signalled;
};

TEST_F(ResumeEndToEnd, EachSignalStopsTheRunAndTheNextRunFetchesOnlyWhatIsMissing)
{
    static const large_package package(7);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(corvane);
        fault_proxy slow = slowed(package);
        auto interrupted = fetch(package, slow, signal, 6 << 20);
        // Ended by the signal, promptly (the status says by which).
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
        EXPECT_EQ(interrupted.status, 128 + signal);
        EXPECT_EQ(interrupted.err, "Interrupted\n");
        EXPECT_FALSE(fs::exists(corvane / package.name));  // nothing under the package's name
        EXPECT_TRUE(fs::is_empty(tmp.path()));               // no scratch folder
        const auto record = record_of(package);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->size, package.archive.size());
        const uint64_t kept = record->bytes_done();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, record->size);

        fault_proxy fast(azurite_instance::shared().port(), {});
        auto resumed = fetch(package, fast);
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_TRUE(read_file(corvane / package.name) == package.archive);
        EXPECT_EQ(fs::file_size(corvane / "large.bin"), 24u << 20);
        // Only the missing part came again, give or take a chunk per stream.
        const uint64_t served = fast.bytes_answered(package.blob_path());
        EXPECT_GE(served, record->size - kept);
        EXPECT_LE(served, record->size - kept + 4 * (1 << 20) + 64 * 1024);
        EXPECT_FALSE(fs::exists(corvane / ".velkin-partial"));
    }
}

TEST_F(ResumeEndToEnd, ABlobReplacedOrARecordSpoiledStartsAfresh)
{
    large_package package(11);
    struct restart_case {
        const char* what;
        std::function<void()> between_runs;
    };
    const restart_case cases[] = {
        {"the blob was replaced", [&] { package.replace(12); }},
        {"the record was spoiled", [&] { write_file(*record_path(), "velkin partial download 2\nname garbage\n"); }},
        {"the record is of another format",
         [&] {
             const std::string text = read_file(*record_path());
             write_file(*record_path(), "velkin partial download 99" + text.substr(text.find('\n')));
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(corvane);
        fault_proxy slow = slowed(package);
        ASSERT_EQ(fetch(package, slow, SIGINT, 4 << 20).status, 130) << c.what;
        ASSERT_TRUE(record_of(package).has_value()) << c.what;
        c.between_runs();
        fault_proxy fast(azurite_instance::shared().port(), {});
        auto rerun = fetch(package, fast);
        EXPECT_EQ(rerun.status, 0) << c.what << ": " << rerun.err;
        EXPECT_TRUE(read_file(corvane / package.name) == package.archive) << c.what;
        EXPECT_GE(fast.bytes_answered(package.blob_path()), package.archive.size()) << c.what;
        EXPECT_FALSE(fs::exists(corvane / ".velkin-partial")) << c.what;
    }
}

TEST_F(ResumeEndToEnd, ASecondRunOfTheSamePackageWaitsForNoOneAndWritesNothing)
{
    static const large_package package(13);
    // The first run's fifth chunk waits at the proxy until the second run
    // has ended: the first is downloading all the while.
    fault_proxy holding(azurite_instance::shared().port(),
                        {{"GET " + package.blob_path(), fault_t::hold, -1, "bytes=" + std::to_string(4 << 20) + "-"}});
    std::future<process_result> first;
    // However the test ends, the chunk goes on before the first run is waited for.
    struct releasing {
        fault_proxy& proxy;
        ~releasing() { proxy.release(); }
    } release_at_the_end{holding};
    first = std::async(std::launch::async, [&] { return fetch(package, holding); });
    while (holding.held() == 0 && first.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    ASSERT_GE(holding.held(), 1) << "the first run ended before its fifth chunk was asked for";
    fault_proxy fast(azurite_instance::shared().port(), {});
    auto second = fetch(package, fast);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "\nFail to download product: Another velkin run is downloading " + package.name + "\n");
    EXPECT_EQ(fast.bytes_answered(package.blob_path()), 0u);
    holding.release();
    auto done = first.get();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(read_file(corvane / package.name) == package.archive);
    EXPECT_FALSE(fs::exists(corvane / ".velkin-partial"));
}

// --- outside input that once went wrong -------------------------------------

TEST_F(FaultMatrixEndToEnd, HostileListingsAndSettings)
{
    // A bzip2 entry that declares 10 bytes and expands to 64 MiB.
    scoped_temp_dir files;
    write_zip(files.path() / "bomb.zip", {raw_entry("bomb.bin", 12, bzip2_compress(std::string(64 << 20, '\0')), "0123456789")});
    const served_blob bomb{read_file(files.path() / "bomb.zip")};
    std::string page = list_page_xml({"cvn-sdk-deb-amd64-\x1b[31mred.zip", "cvn-sdk-deb-amd64.zip\n[ 9] fake.zip",
                                      "cvn-sdk-deb-amd64-bomb.zip", "../\x1b[2Jcvn-sdk-deb-amd64.zip"});
    scripted_server server([&](const http_request& request) {
        if (request.target.find("comp=list") != std::string::npos)
            return respond(200, request.target.find("marker=") == std::string::npos ? page : list_page_xml({}, "again"));
        return serve_blob(bomb, request);
    });

    // Control bytes in names are shown escaped, one name per line.
    auto listed = velkin(server.endpoint(), {"download-product", "--ostype=debian", "--arch=x64"}, "3\n");
    EXPECT_NE(listed.out.find("[ 1] cvn-sdk-deb-amd64-\\x1b[31mred.zip\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("[ 2] cvn-sdk-deb-amd64.zip\\n[ 9] fake.zip\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    // The bomb stops at its declared size.
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "\nFail to download product: Failed to read file bomb.bin\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // So are names quoted in a failure.
    auto refused = velkin(server.endpoint(), {"download-product", "--ostype=debian", "--arch=x64"}, "4\n");
    EXPECT_EQ(refused.err, "\nFail to download product: Refusing package name outside the installation directory: "
                           "../\\x1b[2Jcvn-sdk-deb-amd64.zip\n");

    // A page that hands back the marker it was asked with.
    page = list_page_xml({}, "again");
    auto looping = velkin(server.endpoint(), {"download-product", "--ostype=debian", "--arch=x64"}, "");
    EXPECT_EQ(looping.status, 1);
    EXPECT_EQ(looping.err, "\nFail to download product: Failed to access to repository\n");

    // An account name that would steer the request elsewhere.
    const int before = server.request_count();
    const std::string host_and_port = server.endpoint().substr(7, server.endpoint().rfind('/') - 7);  // 127.0.0.1:PORT
    auto steered = velkin(server.endpoint(), {"download-product", "--ostype=debian", "--arch=x64"}, "",
                          {{"VELKIN_BLOB_ENDPOINT", std::nullopt}, {"VELKIN_STORAGE_ACCOUNT", host_and_port + "/account/x#"}});
    EXPECT_EQ(steered.status, 1);
    EXPECT_EQ(steered.err, "\nFail to download product: VELKIN_STORAGE_ACCOUNT must be 3 to 24 lower-case letters and digits\n");
    EXPECT_EQ(server.request_count(), before);
}
