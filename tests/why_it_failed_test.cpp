// Why a run failed, end to end with the velkin program against Azurite: a
// token refused for one reason at a time, told after the designed message
// from the token's own fields and the service's answer, never the token; a
// proxy named with what it did, never its password; a name looked up as
// this machine's resolver would, in its time, by both programs; a
// connection's set-up that never finishes.
#include "support/azurite.h"
#include "support/checks.h"
#include "support/http_server.h"
#include "support/name_server.h"
#include "support/process.h"
#include "support/tls.h"
#include "support/tunnel_proxy.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// The programs a lookup runs in: this build's, and the statically linked
// one when the package check names it (VELKIN_STATIC_PROGRAM).
std::vector<std::string> programs_under_test()
{
    std::vector<std::string> programs = {velkin_binary()};
    if (!velkin_static_binary().empty())
        programs.push_back(velkin_static_binary());
    return programs;
}

// What a name lookup needs: a mount namespace, so that /etc/resolv.conf and
// /etc/hosts can be the test's, and port 53, the only one glibc asks.
bool can_play_resolver()
{
    return ::geteuid() == 0 && run_process({"unshare", "-m", "true"}).status == 0;
}

// Runs `argv` where /etc/resolv.conf and /etc/hosts hold what is given.
process_result run_with_resolver(const fs::path& dir, const std::string& resolv_conf, const std::string& hosts,
                                 const std::vector<std::string>& argv, const process_options& options)
{
    write_file(dir / "resolv.conf", resolv_conf);
    write_file(dir / "hosts", hosts);
    std::vector<std::string> command = {
        "unshare", "-m", "sh", "-c",
        "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts || exit 99; shift 2; exec \"$@\"",
        "sh", (dir / "resolv.conf").string(), (dir / "hosts").string()};
    command.insert(command.end(), argv.begin(), argv.end());
    return run_process(command, options);
}

// The environment of a run against `endpoint`: no proxy, no resolver
// variables, the service's CA trusted.
process_options run_options(const fs::path& home, const std::string& endpoint, const std::string& token,
                            const std::string& ca_file)
{
    process_options options;
    options.env = {{"HOME", home.string()},       {"VELKIN_BLOB_ENDPOINT", endpoint}, {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                   {"VELKIN_SAS_TOKEN", token},   {"CURL_CA_BUNDLE", ca_file},        {"SSL_CERT_FILE", std::nullopt},
                   {"LOCALDOMAIN", std::nullopt}, {"RES_OPTIONS", std::nullopt}};
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        options.env[variable] = std::nullopt;
    options.timeout_seconds = 600;
    return options;
}

// A port that takes connections and never says a word.
class mute_listener {
public:
    int port() const { return m_listener.port(); }
    int connections() const { return m_listener.connections(); }
    ~mute_listener() { m_quit = true; }

private:
    std::atomic<bool> m_quit{false};
    loopback_listener m_listener{[this](int) {
        while (!m_quit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }};
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(WhyItFailedEndToEnd, EachRefusedTokenIsToldApart)
{
    azurite_instance& service = azurite_instance::shared();
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});

    write_file(files.path() / "tokens.json",
               "{\"account\":\"" + account + "\",\"container\":\"licensed-no-encrypt\",\"tokens\":{"
               "\"good\":{},\"expired\":{\"start_s\":-7200,\"expiry_s\":-3600},"
               "\"early\":{\"start_s\":3600,\"expiry_s\":7200},\"read_only\":{\"permissions\":\"r\"},"
               "\"list_only\":{\"permissions\":\"l\"},\"https_only\":{\"protocol\":\"https\"}}}");
    const process_result made =
        run_process({"node", source_dir() + "/azurite/sas.js", (files.path() / "tokens.json").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bad_signature = json_string_named(made.out, "good");
    const size_t sig = bad_signature.find("sig=");
    ASSERT_NE(sig, std::string::npos);
    bad_signature[sig + 4] = bad_signature[sig + 4] == 'A' ? 'B' : 'A';

    const std::string& listing = listing_failed;
    const std::string& download = download_failed;
    const std::string token = "The SAS token in VELKIN_SAS_TOKEN";
    struct token_case {
        const char* what;
        std::string token;
        std::string designed;
        std::string why;  // how the next line starts
        std::string answer;
    };
    const token_case cases[] = {
        {"expired", json_string_named(made.out, "expired"), listing, token + " expired at ", "[403 AuthorizationFailure"},
        {"not valid yet", json_string_named(made.out, "early"), listing, token + " is not valid before ",
         "[403 AuthorizationFailure"},
        {"a wrong signature", bad_signature, listing, "The signature of the SAS token in VELKIN_SAS_TOKEN does not match",
         "[403 AuthorizationFailure"},
        {"no list permission", json_string_named(made.out, "read_only"), listing,
         token + " does not grant list permission (it grants sp=r)", "[403 AuthorizationPermissionMismatch"},
        {"no read permission", json_string_named(made.out, "list_only"), download,
         token + " does not grant read permission (it grants sp=l)", "[403 AuthorizationPermissionMismatch"},
        {"https only over http", json_string_named(made.out, "https_only"), listing,
         token + " allows https only (spr=https), but the blob endpoint is http.", "[403 AuthorizationProtocolMismatch"},
        {"the whole SAS URL", service.endpoint(account) + "/licensed-no-encrypt?" + json_string_named(made.out, "good"),
         listing, "VELKIN_SAS_TOKEN holds a whole URL: only the part after its \"?\" (sv=...&sig=...) belongs there.",
         "[403 AuthorizationFailure"},
        {"a \"?\" too many", "??" + json_string_named(made.out, "good"), listing,
         token + " starts with \"??\": one leading \"?\" is taken off", "[403 AuthorizationFailure"},
    };
    // Each case mostly waits on its retries: they run at once.
    run_each_at_once(std::size(cases), [&](size_t index) {
        const token_case& c = cases[index];
        ASSERT_FALSE(c.token.empty()) << c.what << ": " << made.out;
        scoped_temp_dir home;
        process_options options;
        options.env = {{"HOME", home.path().string()},
                       {"VELKIN_BLOB_ENDPOINT", service.endpoint(account)},
                       {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                       {"VELKIN_SAS_TOKEN", c.token}};
        options.timeout_seconds = 600;  // only a hang: a loaded machine, or an emulated one, runs slowly
        const process_result result = run_process(
            {velkin_binary(), "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        EXPECT_EQ(result.status, 1) << c.what;
        ASSERT_EQ(result.err.compare(0, c.designed.size(), c.designed), 0) << c.what << ": " << result.err;
        const std::string why = result.err.substr(c.designed.size());
        EXPECT_EQ(why.compare(0, c.why.size(), c.why), 0) << c.what << ": " << why;
        EXPECT_NE(why.find(c.answer + ", request ID "), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << c.what << ": " << why;
        const std::string signature = c.token.substr(c.token.find("sig=") + 4);
        EXPECT_EQ((result.out + result.err).find(signature.substr(0, 20)), std::string::npos) << c.what;
    });
}

TEST(WhyItFailedEndToEnd, AListingNotFoundNamesTheContainerAndWhereItWasAsked)
{
    azurite_instance& service = azurite_instance::shared();
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    const std::string token = service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});
    const std::string endpoint = service.endpoint(account);
    scripted_server refusing({respond(403, "", {{"x-ms-error-code", "AuthorizationFailure"}})});
    const struct {
        const char* what;
        std::string endpoint;
        std::string why;  // the line after the designed message
    } cases[] = {
        // Azurite looks for a blob of the container's name in the container.
        {"the container named in the endpoint", endpoint + "/licensed-no-encrypt",
         "The container \"licensed-no-encrypt\" was not found at " + endpoint +
             "/licensed-no-encrypt (storage account \"" + account +
             "\"): VELKIN_BLOB_ENDPOINT names the account's blob endpoint (" + endpoint +
             "), not a container. [404 BlobNotFound, request ID "},
        // A service that refuses the token for that blob instead.
        {"the container named in the endpoint, refused", refusing.endpoint() + "/licensed-no-encrypt/",
         "VELKIN_BLOB_ENDPOINT ends in the container's name (/licensed-no-encrypt): it names the account's blob "
         "endpoint (" + refusing.endpoint() + "), not a container. [403 AuthorizationFailure]"},
    };
    for (const auto& c : cases) {
        scoped_temp_dir home;
        process_options options;
        options.env = {{"HOME", home.path().string()},
                       {"VELKIN_BLOB_ENDPOINT", c.endpoint},
                       {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                       {"VELKIN_SAS_TOKEN", token}};
        const process_result result = run_process(
            {velkin_binary(), "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err.rfind(listing_failed + c.why, 0), 0u) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.find("The package is no longer in the repository"), std::string::npos) << c.what;
    }
}

TEST(WhyItFailedEndToEnd, AProxyIsNamedWithWhatItDid)
{
    azurite_instance service(true);  // a proxy is used for https only
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    const std::string token = service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});

    // "velkin:s3cret", as curl sends it.
    const std::string credentials = "Basic dmVsa2luOnMzY3JldA==";
    // One proxy to each case, so that the cases run at once (most of their
    // time is retries' waits) and each counts only its own requests.
    const auto forbid = [](const tunnel_request&) { return 403; };
    const auto guard = [&](const tunnel_request& request) {
        return request.proxy_authorization == credentials ? 200 : 407;
    };
    tunnel_proxy forbidding(forbid), forbidding_unasked(forbid);
    tunnel_proxy closing([](const tunnel_request&) { return 0; });
    tunnel_proxy guarded(guard), guarded_wrong(guard), guarded_through(guard), guarded_behind_tls(guard);
    const auto url = [](const std::string& user, int port) {
        return "http://" + user + "127.0.0.1:" + std::to_string(port);
    };
    const int nothing_there = free_loopback_port();
    // An https proxy: a TLS front before the guarded one, its certificate
    // signed by the test CA, as the service's is.
    const tls_front front(fs::path(service.ca_file()).parent_path(), guarded_behind_tls.port());
    const int tls_port = front.port();
    // A bundle that would hold the open for ever.
    const std::string fifo = (files.path() / "ca.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A bundle that reads, and holds only a key.
    const std::string keys_only = (files.path() / "keys.pem").string();
    write_file(keys_only, "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");

    const std::string tunnel = " answered the request for a tunnel to 127.0.0.1:" + std::to_string(service.port());
    struct proxy_case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        const tunnel_proxy* proxy;  // the one asked; nullptr: none
        int requests;                // tunnel requests it saw; -1: one or more
        std::string why;             // the line after the designed message; empty: the run succeeds
    };
    const proxy_case cases[] = {
        {"nothing listening", {{"https_proxy", url("", nothing_there)}}, nullptr, 0,
         "The proxy " + url("", nothing_there) +
             " (from https_proxy) refused the connection: nothing there takes connections on that port."},
        {"403", {{"HTTPS_PROXY", url("", forbidding.port())}}, &forbidding, 1,
         "The proxy " + url("", forbidding.port()) + " (from HTTPS_PROXY)" + tunnel +
             " with 403: it does not allow connections there."},
        {"407", {{"https_proxy", url("", guarded.port())}}, &guarded, 1,
         "The proxy " + url("", guarded.port()) + " (from https_proxy)" + tunnel +
             " with 407 (proxy authentication needed): its user and password go in the proxy URL, as "
             "http://user:password@host:port."},
        {"407 to a wrong password", {{"all_proxy", url("velkin:wrong@", guarded_wrong.port())}}, &guarded_wrong, 1,
         "The proxy " + url("", guarded_wrong.port()) + " (from all_proxy)" + tunnel +
             " with 407: it did not accept the user and password in the proxy URL."},
        {"broke off", {{"https_proxy", url("", closing.port())}}, &closing, 4,
         "The connection through the proxy " + url("", closing.port()) +
             " (from https_proxy) broke off on every attempt: the proxy, the network or the service dropped it."},
        {"through the proxy", {{"https_proxy", url("velkin:s3cret@", guarded_through.port())}}, &guarded_through, -1,
         ""},
        {"no_proxy", {{"https_proxy", url("", nothing_there)}, {"no_proxy", "localhost,127.0.0.1"}}, nullptr, 0, ""},
        {"CURL_CA_BUNDLE unreadable", {{"CURL_CA_BUNDLE", "/nonexistent/ca.pem"}}, nullptr, 0,
         "The CA bundle named in CURL_CA_BUNDLE (/nonexistent/ca.pem) cannot be read."},
        {"a user libcurl cannot decode", {{"https_proxy", url("al%0Aice:pw@", forbidding_unasked.port())}},
         &forbidding_unasked, 0,
         "The proxy in https_proxy is not one libcurl can use: write it as http://host:port (or with https, socks4, "
         "socks4a, socks5 or socks5h)."},
        {"CURL_CA_BUNDLE a FIFO", {{"CURL_CA_BUNDLE", fifo}}, nullptr, 0,
         "The CA bundle named in CURL_CA_BUNDLE (" + fifo + ") cannot be read."},
        {"CURL_CA_BUNDLE without a certificate", {{"CURL_CA_BUNDLE", keys_only}}, nullptr, 0,
         "The CA bundle named in CURL_CA_BUNDLE (" + keys_only + ") holds no certificate in PEM form."},
        {"an https proxy, its certificate by the CA of CURL_CA_BUNDLE",
         {{"https_proxy", "https://velkin:s3cret@127.0.0.1:" + std::to_string(tls_port)}}, &guarded_behind_tls, -1, ""},
    };
    const std::string& designed = listing_failed;
    run_each_at_once(std::size(cases), [&](size_t index) {
        const proxy_case& c = cases[index];
        scoped_temp_dir home;
        process_options options;
        options.env = {{"HOME", home.path().string()},          {"VELKIN_BLOB_ENDPOINT", service.endpoint(account)},
                       {"VELKIN_STORAGE_ACCOUNT", std::nullopt}, {"VELKIN_SAS_TOKEN", token},
                       {"CURL_CA_BUNDLE", service.ca_file()},    {"SSL_CERT_FILE", std::nullopt}};
        for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            options.env[variable] = std::nullopt;
        for (const auto& [name, value] : c.env)
            options.env[name] = value;
        options.timeout_seconds = 600;
        const process_result result = run_process(
            {velkin_binary(), "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        if (c.proxy) {
            const size_t asked = c.proxy->requests().size();
            if (c.requests < 0)
                EXPECT_GE(asked, 1u) << c.what;
            else
                EXPECT_EQ(asked, static_cast<size_t>(c.requests)) << c.what;
        }
        EXPECT_EQ((result.out + result.err).find("s3cret"), std::string::npos) << c.what;
        EXPECT_EQ((result.out + result.err).find("wrong"), std::string::npos) << c.what;
        if (c.why.empty()) {
            EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
            EXPECT_EQ(read_file(home.path() / "corvane" / "tool"), "tool") << c.what;
            return;
        }
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, designed + c.why + "\n") << c.what;
    });
}

// With neither CURL_CA_BUNDLE nor SSL_CERT_FILE set, a bundle at another
// distribution's place verifies the service; with none anywhere, the line
// says where it looked. The program runs in a mount namespace of its own
// with an empty /etc/ssl, so that this machine's trust store stays as it is.
TEST(WhyItFailedEndToEnd, ACaBundleIsFoundWhereTheDistributionKeepsIt)
{
    if (run_process({"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace here (needs root)";
    azurite_instance service(true);
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    const std::string token = service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});
    struct place_case {
        const char* place;  // where the test's CA goes; empty: nowhere
        std::string why;    // the line after the designed message; empty: the run succeeds
    };
    const place_case cases[] = {
        {"/etc/ssl/cert.pem", ""},
        {"/etc/ssl/ca-bundle.pem", ""},
        {"", "No CA bundle was found on this machine (looked in /etc/ssl/certs/ca-certificates.crt, "
             "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem and "
             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem); name one in CURL_CA_BUNDLE."},
    };
    run_each_at_once(std::size(cases), [&](size_t index) {
        const place_case& c = cases[index];
        scoped_temp_dir home;
        process_options options;
        options.env = {{"HOME", home.path().string()},          {"VELKIN_BLOB_ENDPOINT", service.endpoint(account)},
                       {"VELKIN_STORAGE_ACCOUNT", std::nullopt}, {"VELKIN_SAS_TOKEN", token},
                       {"CURL_CA_BUNDLE", std::nullopt},         {"SSL_CERT_FILE", std::nullopt},
                       {"https_proxy", std::nullopt},            {"HTTPS_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},              {"ALL_PROXY", std::nullopt}};
        options.timeout_seconds = 600;
        const std::string place = c.place;
        const std::string script = "mount -t tmpfs none /etc/ssl || exit 99; " +
                                   (place.empty() ? std::string() : "cp '" + service.ca_file() + "' " + place + "; ") +
                                   "exec \"$@\"";
        const process_result result =
            run_process({"unshare", "-m", "sh", "-c", script, "sh", velkin_binary(), "download-product", "--ostype=debian",
                         "--arch=x64", "--latest"},
                        options);
        ASSERT_NE(result.status, 99) << result.err;
        if (c.why.empty()) {
            EXPECT_EQ(result.status, 0) << c.place << ": " << result.err;
            EXPECT_EQ(read_file(home.path() / "corvane" / "tool"), "tool") << c.place;
            return;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "\nFail to download product: Failed to access to repository\n" + c.why + "\n");
    });
}

// The name servers of /etc/resolv.conf asked as glibc asks them, in its
// time (timeout:1 attempts:1 ends in about a second where c-ares's own
// defaults took 65 s), /etc/hosts first, the search list's domains; a
// failure told as the name's, or as the proxy's.
TEST(WhyItFailedEndToEnd, ANameIsLookedUpAsThisMachinesResolverWould)
{
    if (!can_play_resolver())
        GTEST_SKIP() << "needs root: a mount namespace, and port 53 for the name server";
    azurite_instance service(true);
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    const std::string token = service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});
    const std::map<std::string, std::vector<std::string>> records = {{"blob.test", {"127.0.0.1"}}};
    const std::string does_not_resolve =
        "The name blob.test does not resolve: check VELKIN_BLOB_ENDPOINT, and whether this machine can reach its name "
        "servers.";
    const std::string fast = "options timeout:1 attempts:1\n";
    struct lookup_case {
        const char* what;
        dns_behaviour behaviour;
        std::string resolver;  // resolv.conf after its nameserver line
        std::string host;      // the endpoint's
        std::string why;       // the line after the designed message; empty: the run succeeds
        std::string proxy;     // https_proxy; "socks": a SOCKS proxy that must never be reached
        std::string hosts = "127.0.0.1 localhost\n";
        bool asked = true;  // whether the name server is asked
    };
    const lookup_case cases[] = {
        {"the service's name", answering(records), "", "blob.test", ""},
        {"a short name the search list completes", answering(records), "search test\n", "blob",
         "The TLS certificate of blob is for other hosts: localhost, blob.test and 127.0.0.1 (its issuer is trusted "
         "here): this machine's resolver found blob as blob.test; name the service as its certificate does "
         "(VELKIN_BLOB_ENDPOINT)."},
        {"/etc/hosts first", silent(), fast, "blob.test", "", "", "127.0.0.1 localhost\n127.0.0.1 blob.test\n", false},
        {"no such name", answering({}), "", "blob.test", does_not_resolve},
        {"a silent name server", silent(), fast, "blob.test", does_not_resolve},
        {"garbage for an answer", garbage(), fast, "blob.test", does_not_resolve},
        {"answers under another query id", other_id(records), fast, "blob.test", does_not_resolve},
        {"socks5: the service's name looked up here", answering({}), "", "blob.test",
         "The name blob.test does not resolve on this machine: through the proxy socks5://127.0.0.1:PORT (from "
         "https_proxy) names are looked up here, not by the proxy (socks5h:// has the proxy look them up); check "
         "whether this machine can reach its name servers.",
         "socks"},
        {"a SOCKS proxy's own name", answering({}), "", "blob.test",
         "The name of the proxy socks5h://proxy.test:1080 (from https_proxy) does not resolve: check https_proxy, and "
         "whether this machine can reach its name servers.",
         "socks5h://proxy.test:1080"},
    };
    const std::vector<std::string> programs = programs_under_test();
    run_each_at_once(std::size(cases) * programs.size(), [&](size_t index) {
        const lookup_case& c = cases[index % std::size(cases)];
        const std::string& program = programs[index / std::size(cases)];
        const std::string what = std::string(c.what) + " (" + fs::path(program).filename().string() + ")";
        name_server server(c.behaviour, true);
        mute_listener socks;
        scoped_temp_dir home;
        process_options options = run_options(
            home.path(), "https://" + c.host + ":" + std::to_string(service.port()) + "/" + account, token,
            service.ca_file());
        std::string why = c.why;
        if (c.proxy == "socks") {
            const std::string port = std::to_string(socks.port());
            options.env["https_proxy"] = "socks5://127.0.0.1:" + port;
            why.replace(why.find("PORT"), 4, port);
        } else if (!c.proxy.empty()) {
            options.env["https_proxy"] = c.proxy;
        }
        const process_result result =
            run_with_resolver(home.path(), "nameserver " + server.address() + "\n" + c.resolver, c.hosts,
                              {program, "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        ASSERT_NE(result.status, 99) << what << ": " << result.err;
        EXPECT_EQ(!server.queries().empty(), c.asked) << what;
        EXPECT_EQ(socks.connections(), 0) << what;
        if (c.why.empty()) {
            EXPECT_EQ(result.status, 0) << what << ": " << result.err;
            EXPECT_EQ(read_file(home.path() / "corvane" / "tool"), "tool") << what;
            return;
        }
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.err, listing_failed + why + "\n") << what;
        // In about a second (timeout:1 attempts:1, or an answer): well before
        // c-ares's own back-off of 65 s, whatever the machine's load.
        EXPECT_LT(result.seconds, 50) << what;
    });
}

// A signal ends a run at once while a name is looked up, in both programs:
// the lookup, which would go on for 40 seconds, is not waited for.
TEST(WhyItFailedEndToEnd, ASignalEndsALookupAtOnce)
{
    if (!can_play_resolver())
        GTEST_SKIP() << "needs root: a mount namespace, and port 53 for the name server";
    const std::vector<std::string> programs = programs_under_test();
    run_each_at_once(programs.size(), [&](size_t index) {
        name_server server(silent(), true);
        scoped_temp_dir home;
        process_options options = run_options(home.path(), "https://blob.test:9/acct", "sv=1&sig=x", "");
        std::optional<std::chrono::steady_clock::time_point> signalled;
        options.while_running = [&](int pid) {
            if (!signalled && !server.queries().empty()) {
                ::kill(pid, SIGINT);
                signalled = std::chrono::steady_clock::now();
            }
        };
        const process_result result = run_with_resolver(
            home.path(), "nameserver " + server.address() + "\noptions timeout:20 attempts:2\n", "",
            {programs[index], "download-product", "--ostype=debian", "--arch=x64", "--list"}, options);
        ASSERT_TRUE(signalled) << programs[index] << ": " << result.err;
        EXPECT_EQ(result.status, 130) << programs[index] << ": " << result.err;
        EXPECT_NE(result.err.find("Interrupted"), std::string::npos) << programs[index] << ": " << result.err;
        EXPECT_LT(seconds_since(*signalled), 10) << programs[index];
    });
}

// The connect, a proxy's tunnel and the TLS handshake within
// VELKIN_STALL_TIMEOUT, retried as a stall is; a certificate a retry cannot
// change fails at once. Each told as what it was.
TEST(WhyItFailedEndToEnd, TheConnectionsSetUpIsBoundedAndToldAsItWent)
{
    azurite_instance service(true);
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    const std::string token = service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});
    // A TLS server whose certificate, signed by the service's CA, is for
    // another host.
    const fs::path certs = fs::path(service.ca_file()).parent_path();
    ASSERT_EQ(run_process({"sh", "-c",
                           "cd '" + certs.string() +
                               "' && openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr "
                               "-subj /CN=elsewhere.test && printf 'subjectAltName=DNS:elsewhere.test\\n' > other.ext && "
                               "openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out other.crt "
                               "-days 2 -extfile other.ext"})
                  .status,
              0);
    const std::string elsewhere_log = (files.path() / "elsewhere.log").string();
    const listening_server elsewhere = start_listening(
        [&](int port) {
            return std::make_unique<background_process>(
                std::vector<std::string>{
                    "node", "-e",
                    "const fs = require('fs');"
                    "require('tls').createServer({key: fs.readFileSync(process.argv[1]), cert: fs.readFileSync(process.argv[2])},"
                    "  (s) => { s.on('error', () => {}); s.end(); }).on('tlsClientError', () => {})"
                    ".listen(+process.argv[3], '127.0.0.1');",
                    (certs / "other.key").string(), (certs / "other.crt").string(), std::to_string(port)},
                std::map<std::string, std::string>{}, elsewhere_log);
        },
        "the TLS server for elsewhere.test", elsewhere_log);
    const int elsewhere_port = elsewhere.port;

    mute_listener mute_proxy, mute_service, mute_socks5, mute_socks5h;
    tunnel_proxy closing([](const tunnel_request&) { return tunnel_opened_then_closed; });
    tunnel_proxy to_elsewhere([](const tunnel_request&) { return 200; });
    tunnel_proxy untrusted([](const tunnel_request&) { return 200; });
    const auto proxy_url = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
    const std::string azurite = "127.0.0.1:" + std::to_string(service.port());
    const std::string elsewhere_url = "https://127.0.0.1:" + std::to_string(elsewhere_port) + "/" + account;
    const std::string for_elsewhere =
        "The TLS certificate of 127.0.0.1 is for other hosts: elsewhere.test (its issuer is trusted here): name the "
        "service as its certificate does (VELKIN_BLOB_ENDPOINT).";
    // Set only where the set-up stalls for real (the listener holds the
    // connection, silent): elsewhere a loaded machine's slow handshake must
    // not count as one.
    const std::pair<const std::string, std::optional<std::string>> quick_stall{"VELKIN_STALL_TIMEOUT", "1"};
    struct setup_case {
        const char* what;
        std::string endpoint;  // empty: the service's
        std::map<std::string, std::optional<std::string>> env;
        std::function<int()> count;  // connections or tunnel requests the attempts made
        int attempts;
        std::string why;
    };
    const setup_case cases[] = {
        {"a proxy that never answers the request for a tunnel", "",
         {{"https_proxy", proxy_url(mute_proxy.port())}, quick_stall},
         [&] { return mute_proxy.connections(); }, 4,
         "The proxy " + proxy_url(mute_proxy.port()) + " (from https_proxy) took the connection but did not open the "
                                                        "tunnel to " + azurite +
             " within 1 second (VELKIN_STALL_TIMEOUT) on every attempt."},
        // libcurl counts no connect time before the SOCKS handshake ends: a
        // dropped SYN's line ("timed out: the network may be down") it was.
        {"a SOCKS proxy that never answers the greeting", "",
         {{"https_proxy", "socks5://127.0.0.1:" + std::to_string(mute_socks5.port())}, quick_stall},
         [&] { return mute_socks5.connections(); }, 4,
         "The connection through the proxy socks5://127.0.0.1:" + std::to_string(mute_socks5.port()) +
             " (from https_proxy) to " + azurite +
             " was not set up within 1 second (VELKIN_STALL_TIMEOUT) on every attempt: the proxy or the service took "
             "it and did not answer."},
        {"a socks5h proxy that never answers the greeting", "",
         {{"HTTPS_PROXY", "socks5h://127.0.0.1:" + std::to_string(mute_socks5h.port())}, quick_stall},
         [&] { return mute_socks5h.connections(); }, 4,
         "The connection through the proxy socks5h://127.0.0.1:" + std::to_string(mute_socks5h.port()) +
             " (from HTTPS_PROXY) to " + azurite +
             " was not set up within 1 second (VELKIN_STALL_TIMEOUT) on every attempt: the proxy or the service took "
             "it and did not answer."},
        {"a service that never answers the TLS handshake",
         "https://127.0.0.1:" + std::to_string(mute_service.port()) + "/" + account, {quick_stall},
         [&] { return mute_service.connections(); }, 4,
         "The TLS handshake with 127.0.0.1 did not finish within 1 second (VELKIN_STALL_TIMEOUT) on every attempt: the "
         "service, or something between it and this machine, took the connection and did not answer."},
        {"a tunnel answered 200, then closed", "", {{"https_proxy", proxy_url(closing.port())}},
         [&] { return static_cast<int>(closing.requests().size()); }, 4,
         "The proxy " + proxy_url(closing.port()) + " (from https_proxy) opened the tunnel to " + azurite +
             " (200), then the connection closed before the TLS handshake with the service had an answer, on every "
             "attempt: the proxy, or what it connected to, dropped it."},
        {"a trusted certificate for other hosts", elsewhere_url, {{"https_proxy", proxy_url(to_elsewhere.port())}},
         [&] { return static_cast<int>(to_elsewhere.requests().size()); }, 1, for_elsewhere},
        {"a certificate that does not verify",
         "",
         {{"https_proxy", proxy_url(untrusted.port())}, {"CURL_CA_BUNDLE", (certs / "other.crt").string()}},
         [&] { return static_cast<int>(untrusted.requests().size()); }, 1,
         "The TLS certificate of 127.0.0.1 does not verify: its issuer \"CN=velkin test CA\" is not trusted here "
         "(unable to get local issuer certificate). A proxy that intercepts TLS may stand in the way; if it is your "
         "organisation's, name its CA certificate in CURL_CA_BUNDLE."},
    };
    const auto run_setup_case = [&](const setup_case& c, const std::string& program, int runs_before) {
        scoped_temp_dir home;
        process_options options = run_options(home.path(), c.endpoint.empty() ? service.endpoint(account) : c.endpoint,
                                              token, service.ca_file());
        options.env["VELKIN_STALL_TIMEOUT"] = std::nullopt;
        for (const auto& [name, value] : c.env)
            options.env[name] = value;
        const process_result result =
            run_process({program, "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        EXPECT_EQ(result.status, 1) << c.what << " (" << program << ")";
        EXPECT_EQ(result.err, listing_failed + c.why + "\n") << c.what << " (" << program << ")";
        EXPECT_EQ(c.count(), c.attempts * (runs_before + 1)) << c.what << " (" << program << ")";
        // Four set-ups of a second (or causes told at once) and the waits
        // between them: far below libcurl's own two minutes.
        EXPECT_LT(result.seconds, 60) << c.what;
    };
    // The counts are per case: each program's runs go one after the other.
    const std::vector<std::string> programs = programs_under_test();
    run_each_at_once(std::size(cases), [&](size_t index) {
        for (size_t run = 0; run < programs.size(); ++run)
            run_setup_case(cases[index], programs[run], static_cast<int>(run));
    });
}
