#include "repository/trust_store.h"

#include <gtest/gtest.h>

#include <set>

TEST(ChooseCaBundle, TakesTheNamedOneElseTheFirstKnownPlaceThatHoldsOne)
{
    const std::string debian = "/etc/ssl/certs/ca-certificates.crt", red_hat = "/etc/pki/tls/certs/ca-bundle.crt",
                      suse = "/etc/ssl/ca-bundle.pem", alpine = "/etc/ssl/cert.pem",
                      extracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
    struct bundle_case {
        const char* what;
        std::string curl_ca_bundle, ssl_cert_file;
        std::set<std::string> files;  // the regular files there are
        std::string file, variable;
        bool is_file;
    };
    const bundle_case cases[] = {
        {"CURL_CA_BUNDLE", "/opt/ca.pem", "", {debian, "/opt/ca.pem"}, "/opt/ca.pem", "CURL_CA_BUNDLE", true},
        {"CURL_CA_BUNDLE, though missing", "/opt/none.pem", "", {debian}, "/opt/none.pem", "CURL_CA_BUNDLE", false},
        {"SSL_CERT_FILE", "", "/opt/ca.pem", {debian, "/opt/ca.pem"}, "/opt/ca.pem", "SSL_CERT_FILE", true},
        {"CURL_CA_BUNDLE first", "/opt/a.pem", "/opt/b.pem", {"/opt/b.pem"}, "/opt/a.pem", "CURL_CA_BUNDLE", false},
        {"Debian", "", "", {debian, red_hat, suse, alpine, extracted}, debian, "", true},
        {"Red Hat", "", "", {red_hat, extracted}, red_hat, "", true},
        {"SUSE", "", "", {suse}, suse, "", true},
        {"Alpine", "", "", {alpine}, alpine, "", true},
        {"Red Hat's extracted store", "", "", {extracted}, extracted, "", true},
        {"in the order of the list", "", "", {alpine, suse}, suse, "", true},
        {"elsewhere only", "", "", {"/usr/share/ca.pem"}, "", "", true},
    };
    for (const auto& c : cases) {
        const ca_bundle_t chosen = choose_ca_bundle(c.curl_ca_bundle, c.ssl_cert_file,
                                                    [&](const std::string& path) { return c.files.count(path) > 0; });
        EXPECT_EQ(chosen.file, c.file) << c.what;
        EXPECT_EQ(chosen.variable, c.variable) << c.what;
        EXPECT_EQ(chosen.is_file, c.is_file) << c.what;
        // The places are named only when none held a bundle.
        const std::vector<std::string> all = {debian, red_hat, suse, alpine, extracted};
        EXPECT_EQ(chosen.looked_in, c.file.empty() ? all : std::vector<std::string>{}) << c.what;
    }
}

TEST(HoldsNoPemCertificate, FindsACertificateByItsPemLabel)
{
    const std::string body = "\nMIIB\n-----END CERTIFICATE-----\n";
    const struct {
        const char* what;
        std::string text;
        bool none;
    } cases[] = {
        {"empty", "", true},
        {"a comment only", "# the site's CA goes here\n", true},
        {"a key alone", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", true},
        {"DER bytes", std::string("\x30\x82\x01\x0a\x02\x82", 6), true},
        {"a label cut short", "-----BEGIN CERTIFICATE", true},
        {"a certificate", "-----BEGIN CERTIFICATE-----" + body, false},
        {"after a key", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----" + body,
         false},
        {"a trusted certificate", "-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n", false},
        {"an X509 certificate", "-----BEGIN X509 CERTIFICATE-----\nMIIB\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holds_no_pem_certificate(c.text), c.none) << c.what;
}
