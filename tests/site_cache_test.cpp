// velkin behind the site cache (site-cache/, run by Debian's nginx), end to
// end: https from velkin to the cache and from the cache to the origin, the
// origin being Azurite behind a counting proxy of the tests' own and a TLS
// front. Each row starts from a cold cache of its own and runs beside the
// others.
#include "repository/headers.h"
#include "repository/request.h"
#include "repository/session.h"
#include "support/azurite.h"
#include "support/checks.h"
#include "support/fault_proxy.h"
#include "support/site_cache.h"
#include "support/tls.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char* const package = "cvn-sdk-1.0-deb-amd64.zip";
constexpr uint64_t slice = uint64_t{1} << 20;  // the tests' slice: a blob of a few MiB spans several

// A release: a tool of a few MiB stored as it is, and two readmes whose
// flattened names meet (unzip -n -j keeps the first).
struct release_t {
    std::string tool, readme;
};
const release_t first_release{random_bytes((9 << 19) + 4321, 11), "first readme\n"};
const release_t next_release{random_bytes((9 << 19) + 1234, 12), "next readme\n"};

std::string write_release(const fs::path& folder, const release_t& release)
{
    const fs::path path = folder / (std::to_string(release.readme.size()) + ".zip");
    write_zip(path, {{"bin/tool.bin", release.tool, zip_method_t::stored},
                     {"docs/readme.txt", release.readme},
                     {"more/readme.txt", "shadowed: unzip -n -j keeps the first"}});
    return path.string();
}

// What velkin must leave in ~/corvane for a release: the archive and its
// files flattened, the first of two entries of one name.
void expect_placed(const fs::path& corvane, const std::string& archive, const release_t& release,
                   const std::string& what)
{
    EXPECT_EQ(tree_of(corvane), (std::vector<std::string>{package, "readme.txt", "tool.bin"})) << what;
    EXPECT_TRUE(read_file(corvane / package) == read_file(archive)) << what;
    EXPECT_TRUE(read_file(corvane / "tool.bin") == release.tool) << what;
    EXPECT_EQ(read_file(corvane / "readme.txt"), release.readme) << what;
}

struct answer_t {
    long status = 0;
    std::string error_code;
    std::string etag;
};

// One request for the package at `endpoint`: a ranged GET with If-Match
// `etag`, or a HEAD when `etag` is empty.
answer_t ask(const std::string& endpoint, const std::string& token, const std::string& etag, const std::string& ca)
{
    repository_settings settings;
    settings.custom_endpoint = endpoint;
    settings.sas_token = token;
    settings.ca_bundle.file = ca;
    repository_session session(settings);
    transfer slot(session, session.transfer());
    request_t request;
    request.url = endpoint + "/licensed-no-encrypt/" + package + "?" + token;
    request.head = etag.empty();
    if (!etag.empty()) {
        request.range = "0-99";
        request.headers = {"If-Match: " + etag};
    }
    string_sink body;
    slot.prepare(request, body);
    const attempt_result result = slot.perform();
    return {result.status, header_value(result.headers, "x-ms-error-code"), header_value(result.headers, "etag")};
}

// The cache's files: each entry's key (the line nginx writes in it) and path.
std::vector<std::pair<std::string, fs::path>> cache_entries(const fs::path& cache)
{
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const auto& file : fs::recursive_directory_iterator(cache)) {
        if (!file.is_regular_file())
            continue;
        const std::string head = read_file(file.path()).substr(0, 4096);
        const size_t key = head.find("\nKEY: ");
        if (key != std::string::npos)
            entries.emplace_back(head.substr(key + 6, head.find('\n', key + 6) - key - 6), file.path());
    }
    return entries;
}

enum class meanwhile_t { nothing, replace_blob, spoil_slice, replace_during_download };
enum class token_t { good, second, wrong, expired, list_only };
enum class placed_t { first, next, nothing };

struct site_case {
    const char* name;
    meanwhile_t before;  // after the cold run; a replacement during a download comes instead of it
    token_t token;
    int machines;     // runs at once, each with a HOME of its own
    int status;
    std::string designed;  // standard error, when it is not empty
    std::string why;       // the line after it starts so
    placed_t placed;
    // How many copies of the blob the origin served after the cold run, at
    // least and at most: a refetch that refreshes the cache asks for the
    // slices its ranges share once each (no lock then); -1: not counted.
    int origin_copies, origin_copies_at_most;
};

const std::string the_token = "The SAS token in VELKIN_SAS_TOKEN";

const site_case site_cases[] = {
    {"ColdThenEightMachinesAtOnce", meanwhile_t::nothing, token_t::good, 8, 0, "", "", placed_t::first, 0, 0},
    {"ASecondTokenSharesTheBytes", meanwhile_t::nothing, token_t::second, 1, 0, "", "", placed_t::first, 0, 0},
    {"AWrongTokenIsRefused", meanwhile_t::nothing, token_t::wrong, 1, 1, listing_failed,
     "The signature of the SAS token in VELKIN_SAS_TOKEN does not match", placed_t::nothing, 0, 0},
    {"AnExpiredTokenIsRefused", meanwhile_t::nothing, token_t::expired, 1, 1, listing_failed, the_token + " expired at ",
     placed_t::nothing, 0, 0},
    {"AListOnlyTokenIsRefused", meanwhile_t::nothing, token_t::list_only, 1, 1, download_failed,
     the_token + " does not grant read permission (it grants sp=l), which downloading a package needs. "
                 "[403 AuthorizationPermissionMismatch, request ID ",
     placed_t::nothing, 0, 0},
    {"TheBlobReplacedAtTheOrigin", meanwhile_t::replace_blob, token_t::good, 1, 0, "", "", placed_t::next, 1, 1},
    {"TheBlobReplacedDuringADownload", meanwhile_t::replace_during_download, token_t::good, 1, 1, download_failed,
     "The package was replaced in the repository during the download; run the command again to fetch the new one.",
     placed_t::nothing, -1, -1},
    {"ASpoiltSliceHeals", meanwhile_t::spoil_slice, token_t::good, 1, 0, "", "", placed_t::first, 1, 2},
};

std::ostream& operator<<(std::ostream& out, const site_case& c)
{
    return out << c.name;
}

class SiteCacheEndToEnd : public testing::TestWithParam<site_case> {
protected:
    void SetUp() override
    {
        azurite_instance& service = azurite_instance::shared();
        account = service.fresh_account();
        first_archive = write_release(files.path(), first_release);
        token = service.seed({account, {{package, first_archive, ""}}});
        const token_t kind = GetParam().token;
        if (kind == token_t::second || kind == token_t::expired || kind == token_t::list_only) {
            write_file(files.path() / "tokens.json",
                       "{\"account\":\"" + account + "\",\"container\":\"licensed-no-encrypt\",\"tokens\":{"
                       "\"second\":{},\"expired\":{\"start_s\":-7200,\"expiry_s\":-3600},"
                       "\"list_only\":{\"permissions\":\"l\"}}}");
            const process_result made =
                run_process({"node", source_dir() + "/azurite/sas.js", (files.path() / "tokens.json").string()});
            ASSERT_EQ(made.status, 0) << made.err;
            tokens = made.out;
        }
        make_test_ca(certs.path());
        // A slice other than the second passes at once; the second waits
        // when a row holds it.
        std::vector<fault_rule> rules;
        if (GetParam().before == meanwhile_t::replace_during_download)
            rules.push_back({blob_requests(), fault_t::hold, -1, "bytes=1048576-"});
        origin = std::make_unique<fault_proxy>(service.port(), rules);
        front = std::make_unique<tls_front>(certs.path(), origin->port());
        cache = std::make_unique<site_cache_instance>(certs.path(), front->port(), "1m");
    }

    std::string blob_requests() const { return "GET /" + account + "/licensed-no-encrypt/" + package; }
    uint64_t blob_size(const std::string& archive) const { return fs::file_size(archive); }

    std::string token_of(token_t kind) const
    {
        switch (kind) {
        case token_t::good:
            return token;
        case token_t::wrong: {
            std::string wrong = token;
            const size_t sig = wrong.find("sig=") + 4;
            wrong[sig] = wrong[sig] == 'A' ? 'B' : 'A';
            return wrong;
        }
        case token_t::second:
            return json_string_named(tokens, "second");
        case token_t::expired:
            return json_string_named(tokens, "expired");
        case token_t::list_only:
            return json_string_named(tokens, "list_only");
        }
        return "";
    }

    process_result velkin(const fs::path& home, const std::string& sas) const
    {
        process_options options;
        options.env = {{"HOME", home.string()},
                       {"VELKIN_BLOB_ENDPOINT", cache->endpoint(account)},
                       {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                       {"VELKIN_SAS_TOKEN", sas},
                       {"CURL_CA_BUNDLE", (certs.path() / "ca.crt").string()},
                       // Chunks of 1.19 MiB straddle the 1 MiB slices.
                       {"VELKIN_DOWNLOAD_STREAMS", "4"},
                       {"VELKIN_DOWNLOAD_CHUNK_MIB", "2"}};
        options.timeout_seconds = 600;  // only a hang: a loaded machine runs slowly
        const process_result result = run_process(
            {velkin_binary(), "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        EXPECT_EQ((result.out + result.err).find(signature_of(sas)), std::string::npos) << "the token was shown";
        return result;
    }

    // A cold cache filled by one machine: each slice asked of the origin
    // once, each byte of the blob served once.
    void cold_run()
    {
        scoped_temp_dir home;
        const process_result result = velkin(home.path(), token);
        ASSERT_EQ(result.status, 0) << result.err;
        expect_placed(home.path() / "corvane", first_archive, first_release, "the cold run");
        const uint64_t size = blob_size(first_archive);
        const int slices = static_cast<int>((size + slice - 1) / slice);
        EXPECT_EQ(origin->count_matching(blob_requests()), slices);
        EXPECT_GE(origin->bytes_answered(blob_requests()), size);
        EXPECT_LE(origin->bytes_answered(blob_requests()), size + static_cast<uint64_t>(slices) * 2048);  // and heads
    }

    // The blob's ETag as the account tells it (a HEAD past the cache).
    std::string listed_etag() const { return ask(origin->endpoint(account), token, "", "").etag; }

    void spoil_a_slice() const
    {
        for (const auto& [key, path] : cache_entries(cache->dir() / "cache"))
            if (key.rfind("/" + account + "/", 0) == 0 && key.find("bytes=1048576-") != std::string::npos) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.seekg(-1000, std::ios::end);
                const char byte = static_cast<char>(file.get() ^ 0x5a);
                file.seekp(-1000, std::ios::end);
                file.put(byte);
                return;
            }
        FAIL() << "no cached second slice";
    }

    // No part of a token's signature beyond what the key of the account's
    // answer keeps (12 characters) in any file nginx wrote but its error log.
    void expect_no_signature_kept(const std::string& sas) const
    {
        const std::string signature = signature_of(sas);
        ASSERT_GT(signature.size(), 20u);
        for (const auto& file : fs::recursive_directory_iterator(cache->dir())) {
            if (!file.is_regular_file() || file.path().filename() == "error.log")
                continue;
            const std::string content = read_file(file.path());
            EXPECT_EQ(content.find(signature.substr(0, 13)), std::string::npos) << file.path();
            EXPECT_EQ(content.find(signature.substr(signature.size() - 13)), std::string::npos) << file.path();
        }
        for (const auto& line : split_lines(read_file(cache->dir() / "logs" / "velkin-cache.access.log")))
            EXPECT_EQ(line.find('?'), std::string::npos) << line;
    }

    static std::vector<std::string> split_lines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    std::string account, token, tokens, first_archive;
    scoped_temp_dir files, certs;
    std::unique_ptr<fault_proxy> origin;
    std::unique_ptr<tls_front> front;
    std::unique_ptr<site_cache_instance> cache;
};

TEST_P(SiteCacheEndToEnd, KeepsEveryPromise)
{
    const site_case& c = GetParam();
    const std::string sas = token_of(c.token);
    ASSERT_FALSE(sas.empty()) << tokens;
    std::string archive = first_archive;
    const release_t* release = &first_release;
    const std::string& what = c.name;
    const std::string etag = listed_etag();
    ASSERT_FALSE(etag.empty());
    std::future<process_result> during;
    scoped_temp_dir during_home;
    // However the test ends, a held slice goes on before the run is waited for.
    struct releasing {
        fault_proxy& proxy;
        ~releasing() { proxy.release(); }
    } release_at_the_end{*origin};

    if (c.before == meanwhile_t::replace_during_download) {
        // The second slice waits at the origin while the blob is replaced.
        during = std::async(std::launch::async, [&] { return velkin(during_home.path(), sas); });
        while (origin->held() == 0 && during.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        }
        ASSERT_GE(origin->held(), 1) << "the run ended before its second slice was asked for";
    } else {
        ASSERT_NO_FATAL_FAILURE(cold_run());
    }
    const int requests_before = origin->count_matching(blob_requests());
    const uint64_t bytes_before = origin->bytes_answered(blob_requests());

    switch (c.before) {
    case meanwhile_t::nothing:
        break;
    case meanwhile_t::replace_blob:
    case meanwhile_t::replace_during_download:
        archive = write_release(files.path(), next_release);
        release = &next_release;
        (void)azurite_instance::shared().seed({account, {{package, archive, ""}}});
        origin->release();
        break;
    case meanwhile_t::spoil_slice:
        spoil_a_slice();
        break;
    }

    // Every refusal the account makes is made with the bytes in the cache;
    // and the version a machine names is the one it gets while the cache
    // holds it (the cold run filled it).
    if (c.before != meanwhile_t::replace_during_download) {
        const answer_t direct = ask(cache->endpoint(account), sas, etag, (certs.path() / "ca.crt").string());
        const bool refused = c.token != token_t::good && c.token != token_t::second;
        EXPECT_EQ(direct.status, refused ? 403 : 206) << what;
        EXPECT_EQ(direct.error_code.empty(), !refused) << what;
    }

    std::vector<scoped_temp_dir> homes(static_cast<size_t>(c.machines));
    std::vector<process_result> results(homes.size());
    if (c.before == meanwhile_t::replace_during_download)
        results[0] = during.get();
    else
        run_each_at_once(homes.size(), [&](size_t i) { results[i] = velkin(homes[i].path(), sas); });

    for (size_t i = 0; i < homes.size(); ++i) {
        const process_result& result = results[i];
        const fs::path corvane =
            (c.before == meanwhile_t::replace_during_download ? during_home.path() : homes[i].path()) / "corvane";
        EXPECT_EQ(result.status, c.status) << what << ": " << result.err;
        if (c.designed.empty()) {
            EXPECT_EQ(result.err, "") << what;
        } else {
            ASSERT_EQ(result.err.compare(0, c.designed.size(), c.designed), 0) << what << ": " << result.err;
            EXPECT_EQ(result.err.compare(c.designed.size(), c.why.size(), c.why), 0) << what << ": " << result.err;
        }
        if (c.placed == placed_t::nothing) {
            EXPECT_FALSE(fs::exists(corvane / package)) << what;
            EXPECT_FALSE(fs::exists(corvane / "tool.bin")) << what;
        } else {
            expect_placed(corvane, archive, *release, what);
        }
    }

    if (c.origin_copies >= 0) {
        const uint64_t size = blob_size(archive);
        const uint64_t served = origin->bytes_answered(blob_requests()) - bytes_before;
        const int requests = origin->count_matching(blob_requests()) - requests_before;
        EXPECT_GE(served, size * static_cast<uint64_t>(c.origin_copies)) << what;
        EXPECT_LE(served,
                  size * static_cast<uint64_t>(c.origin_copies_at_most) + static_cast<uint64_t>(requests) * 2048)
            << what;
    }
    if (c.before == meanwhile_t::spoil_slice) {
        // Healed: the next machine takes every byte from the cache.
        const uint64_t healed = origin->bytes_answered(blob_requests());
        scoped_temp_dir next;
        const process_result result = velkin(next.path(), sas);
        EXPECT_EQ(result.status, 0) << result.err;
        expect_placed(next.path() / "corvane", archive, *release, "after healing");
        EXPECT_EQ(origin->bytes_answered(blob_requests()), healed);
    }
    expect_no_signature_kept(token);
    expect_no_signature_kept(sas);
}

TEST(SiteCacheTlsEndToEnd, TrustsOnlyAnOriginItsCaVouchesFor)
{
    // The origin's certificate from another CA than the one the cache
    // checks it against: nothing of the account goes through.
    azurite_instance& service = azurite_instance::shared();
    const std::string account = service.fresh_account();
    const std::string token = service.seed({account, {}});
    scoped_temp_dir site_certs, other_certs;
    make_test_ca(site_certs.path());
    make_test_ca(other_certs.path());
    fault_proxy origin(service.port(), {});
    const tls_front front(other_certs.path(), origin.port());
    const site_cache_instance cache(site_certs.path(), front.port(), "1m");
    const answer_t answer =
        ask(cache.endpoint(account), token, "\"0x8DCVELKIN0001\"", (site_certs.path() / "ca.crt").string());
    // The cache could not ask the account whether the token may read:
    // auth_request makes that a 500.
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(origin.requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, SiteCacheEndToEnd, testing::ValuesIn(site_cases),
                         [](const testing::TestParamInfo<site_case>& info) { return std::string(info.param.name); });

}  // namespace
