// Why a run failed, end to end with the velkin program against Azurite: a
// token refused for one reason at a time, told after the designed message
// from the token's own fields and the service's answer, never the token; a
// proxy named with what it did, never its password.
#include "support/azurite.h"
#include "support/checks.h"
#include "support/process.h"
#include "support/tls.h"
#include "support/tunnel_proxy.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iterator>

namespace fs = std::filesystem;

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

    const std::string listing = "\nFail to download product: Failed to access to repository\n";
    const std::string download = "\nFail to download product: Failed to download blob.\n";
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
        options.timeout_seconds = 120;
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
        {"an https proxy, its certificate by the CA of CURL_CA_BUNDLE",
         {{"https_proxy", "https://velkin:s3cret@127.0.0.1:" + std::to_string(tls_port)}}, &guarded_behind_tls, -1, ""},
    };
    const std::string designed = "\nFail to download product: Failed to access to repository\n";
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
        options.timeout_seconds = 120;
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
        options.timeout_seconds = 120;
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
