#include "diagnosis/tls_issuer.h"

#include "repository/session.h"
#include "support/azurite.h"
#include "support/process.h"
#include "support/scoped.h"
#include "support/sockets.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

// Handles of one session for the whole test program, as one run has.
const repository_session& shared_session()
{
    static const repository_session session{repository_settings{}};
    return session;
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// A handle set up as every request of ours is, trusting the system's store
// (so neither CURL_CA_BUNDLE nor SSL_CERT_FILE of the caller may count),
// with the probe watching it.
curl_easy_ptr watched_handle(tls_issuer_probe& probe, const std::string& url)
{
    scoped_env bundle("CURL_CA_BUNDLE", std::nullopt), cert_file("SSL_CERT_FILE", std::nullopt);
    curl_easy_ptr handle = shared_session().open_handle(transfer_options{});
    EXPECT_TRUE(probe.watch(handle.get()));
    CURL* h = static_cast<CURL*>(handle.get());
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
    return handle;
}

struct trust_case {
    const char* what;
    std::string ca_file;  // empty: the system's trust store
    CURLcode code;
    std::string issuer;
    std::string problem;
};

template <size_t count>
void expect_findings(void* handle, tls_issuer_probe& probe, const trust_case (&cases)[count])
{
    CURL* h = static_cast<CURL*>(handle);
    char* system_store = nullptr;
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_CAINFO, &system_store), CURLE_OK);
    const std::string system_file = system_store ? system_store : "";
    for (const auto& c : cases) {
        const std::string& trusted = c.ca_file.empty() ? system_file : c.ca_file;
        ASSERT_EQ(curl_easy_setopt(h, CURLOPT_CAINFO, trusted.empty() ? nullptr : trusted.c_str()), CURLE_OK);
        probe.clear();
        EXPECT_EQ(curl_easy_perform(h), c.code) << c.what;
        EXPECT_EQ(probe.found().issuer, c.issuer) << c.what;
        EXPECT_EQ(probe.found().problem, c.problem) << c.what;
    }
}

// `openssl s_server` with this certificate and key on a loopback port.
listening_server tls_server(const std::string& cert, const std::string& key, const std::string& log)
{
    return start_listening(
        [&](int port) {
            return std::make_unique<background_process>(
                std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", "-accept",
                                         "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key},
                std::map<std::string, std::string>{}, log);
        },
        "openssl s_server", log);
}

}  // namespace

TEST(TlsIssuerAzurite, NamesTheIssuerThatThisMachineDoesNotTrust)
{
    azurite_instance service(true);  // its certificate signed by a throwaway CA
    tls_issuer_probe probe;
    const std::string url = service.endpoint("velkintest00") + "/licensed-no-encrypt?restype=container&comp=list";
    curl_easy_ptr handle = watched_handle(probe, url);
    const trust_case cases[] = {
        {"untrusted", "", CURLE_PEER_FAILED_VERIFICATION, "CN=velkin test CA", "unable to get local issuer certificate"},
        // The probe leaves verification as it was: with the CA trusted the
        // handshake goes through and nothing is noted.
        {"trusted", service.ca_file(), CURLE_OK, "", ""},
        // A new connection after a kept-alive one is watched as well.
        {"untrusted again", "", CURLE_PEER_FAILED_VERIFICATION, "CN=velkin test CA",
         "unable to get local issuer certificate"},
    };
    expect_findings(handle.get(), probe, cases);
    service.kill_now();
}

TEST(TlsIssuerLoopback, NamesASelfSignedCertificateWithItsOddBytesEscaped)
{
    // What an intercepting proxy with a certificate of its own looks like,
    // named partly in UTF-8.
    scoped_temp_dir dir;
    const std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
    const process_result made = run_process(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-utf8", "-subj", "/O=Exempel \xC3\x85" "B/CN=Inspection Proxy", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    const listening_server server = tls_server(cert, key, (dir.path() / "s_server.log").string());
    const int port = server.port;

    tls_issuer_probe probe;
    curl_easy_ptr handle = watched_handle(probe, "https://127.0.0.1:" + std::to_string(port) + "/");
    const trust_case cases[] = {
        {"self-signed", "", CURLE_PEER_FAILED_VERIFICATION, "CN=Inspection Proxy,O=Exempel \\C3\\85B",
         "self-signed certificate"},
        {"trusted", cert, CURLE_OK, "", ""},
    };
    expect_findings(handle.get(), probe, cases);
}

// libcurl checks the host after the chain: the probe tells a trusted chain
// and the names its certificate is for (its DNS and IP names, else its
// common name), and whether the peer said a word.
TEST(TlsIssuerLoopback, NotesWhoATrustedCertificateIsFor)
{
    scoped_temp_dir dir;
    struct names_case {
        const char* what;
        std::vector<std::string> subject;  // what openssl is given
        std::vector<std::string> names;
    };
    const names_case cases[] = {
        {"alternative names", {"-subj", "/CN=ignored.test", "-addext", "subjectAltName=DNS:elsewhere.test,IP:10.1.2.3"},
         {"elsewhere.test", "10.1.2.3"}},
        {"a common name alone", {"-subj", "/CN=only.test"}, {"only.test"}},
    };
    for (const names_case& c : cases) {
        const std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
        std::vector<std::string> command = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                            "-out", cert, "-days", "2"};
        command.insert(command.end(), c.subject.begin(), c.subject.end());
        ASSERT_EQ(run_process(command).status, 0) << c.what;
        const listening_server server = tls_server(cert, key, (dir.path() / "s_server.log").string());
        const int port = server.port;
        tls_issuer_probe probe;
        curl_easy_ptr handle = watched_handle(probe, "https://127.0.0.1:" + std::to_string(port) + "/");
        ASSERT_EQ(curl_easy_setopt(static_cast<CURL*>(handle.get()), CURLOPT_CAINFO, cert.c_str()), CURLE_OK);
        EXPECT_EQ(curl_easy_perform(static_cast<CURL*>(handle.get())), CURLE_PEER_FAILED_VERIFICATION) << c.what;
        const tls_issuer_probe::finding& found = probe.found();
        EXPECT_TRUE(found.chain_trusted) << c.what;
        EXPECT_EQ(found.names, c.names) << c.what;
        EXPECT_EQ(found.issuer, "") << c.what;
        EXPECT_TRUE(found.tls_started && found.peer_spoke) << c.what;
    }
}

TEST(TlsIssuerLoopback, NotesAPeerThatSaidNothing)
{
    loopback_listener closing([](int) {});  // takes the connection and closes it
    tls_issuer_probe probe;
    curl_easy_ptr handle = watched_handle(probe, "https://127.0.0.1:" + std::to_string(closing.port()) + "/");
    EXPECT_NE(curl_easy_perform(static_cast<CURL*>(handle.get())), CURLE_OK);
    EXPECT_TRUE(probe.found().tls_started);
    EXPECT_FALSE(probe.found().peer_spoke);
    EXPECT_FALSE(probe.found().chain_trusted);
}
