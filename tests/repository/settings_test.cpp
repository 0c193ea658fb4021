#include "repository/settings.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <filesystem>

struct endpoint_case {
    const char* url;
    const char* accepted;  // nullptr: refused
};

TEST(CheckedEndpoint, AcceptsHttpsAndLoopbackHttpOnly)
{
    const endpoint_case cases[] = {
        {"https://acct.blob.core.chinacloudapi.cn", "https://acct.blob.core.chinacloudapi.cn"},
        {"https://acct.blob.core.windows.net/", "https://acct.blob.core.windows.net"},
        {"http://127.0.0.1:10000/devstoreaccount1", "http://127.0.0.1:10000/devstoreaccount1"},
        {"http://127.8.9.10:1/a/", "http://127.8.9.10:1/a"},
        {"http://localhost:10000/acct", "http://localhost:10000/acct"},
        {"http://[::1]:10000/acct", "http://[::1]:10000/acct"},
        {"http://acct.blob.core.windows.net", nullptr},
        {"http://10.0.0.1/acct", nullptr},
        {"http://127.0.0.1.example.com/acct", nullptr},
        {"http://localhost.example.com/acct", nullptr},
        {"http://127.0.0.1@example.com/acct", nullptr},
        {"ftp://127.0.0.1/acct", nullptr},
        {"https://acct.blob.core.windows.net/?sv=1", nullptr},
        {"not a url", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_EQ(checked_endpoint(c.url), c.accepted);
        } else {
            EXPECT_THROW(checked_endpoint(c.url), std::runtime_error) << c.url;
        }
    }
}

TEST(ReadRepositorySettings, NamesWhatIsMissingOrMalformed)
{
    struct settings_case {
        std::optional<std::string> account, token, endpoint, stall;
        std::string error;  // empty: accepted
    };
    const settings_case cases[] = {
        {"acct", "sv=1", std::nullopt, std::nullopt, ""},
        {std::nullopt, "sv=1", "http://127.0.0.1:1/a", std::nullopt, ""},
        {std::nullopt, "sv=1", std::nullopt, std::nullopt, "VELKIN_STORAGE_ACCOUNT is not set"},
        {"acct", std::nullopt, std::nullopt, std::nullopt, "VELKIN_SAS_TOKEN is not set"},
        {"acct", "", std::nullopt, std::nullopt, "VELKIN_SAS_TOKEN is not set"},
        {"acct", "sv=1", "http://example.com/a", std::nullopt,
         "VELKIN_BLOB_ENDPOINT must be an https URL (plain http is accepted for a loopback host only)"},
        // A port libcurl cannot read is told as that, whatever the scheme.
        {"acct", "sv=1", "http://127.0.0.1:99999/a", std::nullopt,
         "VELKIN_BLOB_ENDPOINT must name a port from 1 to 65535, or none"},
        {"acct", "sv=1", "https://acct.blob.core.windows.net:0", std::nullopt,
         "VELKIN_BLOB_ENDPOINT must name a port from 1 to 65535, or none"},
        {"acct", "sv=1", "http://example.com:1x/a", std::nullopt,
         "VELKIN_BLOB_ENDPOINT must name a port from 1 to 65535, or none"},
        {"acct", "sv=1", "http://127.0.0.1:65535/a", std::nullopt, ""},
        {"acct", "sv=1", std::nullopt, "0", "VELKIN_STALL_TIMEOUT must be a number of seconds from 1 to 86400"},
        {"acct", "sv=1", std::nullopt, "5s", "VELKIN_STALL_TIMEOUT must be a number of seconds from 1 to 86400"},
        {"acct", "sv=1", std::nullopt, "5", ""},
        // The account name becomes part of a host name.
        {"127.0.0.1:8080/acct/x#", "sv=1", std::nullopt, std::nullopt,
         "VELKIN_STORAGE_ACCOUNT must be 3 to 24 lower-case letters and digits"},
        {"Corvane", "sv=1", std::nullopt, std::nullopt, "VELKIN_STORAGE_ACCOUNT must be 3 to 24 lower-case letters and digits"},
        {"ab", "sv=1", std::nullopt, std::nullopt, "VELKIN_STORAGE_ACCOUNT must be 3 to 24 lower-case letters and digits"},
        {"abcdefghijklmnopqrstuvwxy", "sv=1", std::nullopt, std::nullopt,
         "VELKIN_STORAGE_ACCOUNT must be 3 to 24 lower-case letters and digits"},
        {"abc", "sv=1", std::nullopt, std::nullopt, ""},
        {"abcdefghijklmnopqrstuvwx", "sv=1", std::nullopt, std::nullopt, ""},
        // With an endpoint of its own the account name is not used.
        {"Not Used", "sv=1", "http://127.0.0.1:1/a", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        scoped_env account("VELKIN_STORAGE_ACCOUNT", c.account), token("VELKIN_SAS_TOKEN", c.token),
            endpoint("VELKIN_BLOB_ENDPOINT", c.endpoint), stall("VELKIN_STALL_TIMEOUT", c.stall);
        std::string error;
        try {
            const auto settings = read_repository_settings();
            if (c.stall) {
                EXPECT_EQ(settings.stall_timeout_seconds, 5);
            }
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << (c.account ? *c.account : "(no account)");
        EXPECT_EQ(error.find("sv=1"), std::string::npos);
    }
}

TEST(ReadRepositorySettings, TakesTheDownloadStreamsAndChunkSizeWithinBounds)
{
    struct download_case {
        std::optional<std::string> streams, chunk;
        int expected_streams;
        uint64_t expected_chunk;
        std::string error;  // empty: accepted
    };
    const download_case cases[] = {
        {std::nullopt, std::nullopt, default_download_streams, uint64_t{default_chunk_mib} << 20, ""},
        {"1", "1", 1, 1u << 20, ""},
        {"32", "256", 32, 256u << 20, ""},
        {"0", std::nullopt, 0, 0, "VELKIN_DOWNLOAD_STREAMS must be a number from 1 to 32"},
        {"33", std::nullopt, 0, 0, "VELKIN_DOWNLOAD_STREAMS must be a number from 1 to 32"},
        {"eight", std::nullopt, 0, 0, "VELKIN_DOWNLOAD_STREAMS must be a number from 1 to 32"},
        {std::nullopt, "0", 0, 0, "VELKIN_DOWNLOAD_CHUNK_MIB must be a number of MiB from 1 to 256"},
        {std::nullopt, "257", 0, 0, "VELKIN_DOWNLOAD_CHUNK_MIB must be a number of MiB from 1 to 256"},
        {std::nullopt, "4M", 0, 0, "VELKIN_DOWNLOAD_CHUNK_MIB must be a number of MiB from 1 to 256"},
    };
    for (const auto& c : cases) {
        scoped_env account("VELKIN_STORAGE_ACCOUNT", "acct"), token("VELKIN_SAS_TOKEN", "sv=1"),
            endpoint("VELKIN_BLOB_ENDPOINT", std::nullopt), streams("VELKIN_DOWNLOAD_STREAMS", c.streams),
            chunk("VELKIN_DOWNLOAD_CHUNK_MIB", c.chunk);
        try {
            const auto settings = read_repository_settings();
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(settings.download_streams, c.expected_streams);
            EXPECT_EQ(settings.chunk_size, c.expected_chunk);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(ReadRepositorySettings, TakesTheRateCapAsCurlsLimitRate)
{
    struct rate_case {
        std::optional<std::string> text;
        uint64_t expected;  // 0: no cap, or refused when `refused`
        bool refused;
    };
    constexpr uint64_t k = 1024;
    const rate_case cases[] = {
        {std::nullopt, 0, false},
        {"", 0, false},
        {"16384", 16 * k, false},
        {"16K", 16 * k, false},
        {"500k", 500 * k, false},
        {"20M", 20 * k * k, false},
        {"3m", 3 * k * k, false},
        {"1G", k * k * k, false},
        {"1024G", 1024 * k * k * k, false},
        {"16383", 0, true},  // below a stream's share that stays clear of the stall limit
        {"15K", 0, true},
        {"0", 0, true},
        {"1025G", 0, true},
        {"1099511627777", 0, true},  // 1024G and a byte
        {"99999999999999999999999", 0, true},
        {"2.5M", 0, true},
        {"20MB", 0, true},
        {"20 M", 0, true},
        {"-20M", 0, true},
        {"M", 0, true},
        {"1T", 0, true},
    };
    for (const auto& c : cases) {
        scoped_env account("VELKIN_STORAGE_ACCOUNT", "acct"), token("VELKIN_SAS_TOKEN", "sv=1"),
            endpoint("VELKIN_BLOB_ENDPOINT", std::nullopt), rate("VELKIN_MAX_RATE", c.text);
        const std::string shown = c.text ? *c.text : "(unset)";
        try {
            EXPECT_EQ(read_repository_settings().max_rate, c.expected) << shown;
            EXPECT_FALSE(c.refused) << shown;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.refused) << shown;
            EXPECT_STREQ(e.what(), "VELKIN_MAX_RATE must be a number of bytes per second, K, M or G after it, from "
                                   "16K to 1024G")
                << shown;
        }
    }
}

TEST(ReadRepositorySettings, TakesTheProxyAndTheCaBundleOnce)
{
    struct environment_case {
        const char* what;
        std::optional<std::string> endpoint;  // nullopt: the account's public one
        std::optional<std::string> curl_ca_bundle, ssl_cert_file;
        std::string proxy_shown;  // empty: none
        std::string ca_bundle;    // empty: the first known place that holds one here
    };
    const environment_case cases[] = {
        {"the public endpoint", std::nullopt, "/opt/ca.pem", std::nullopt, "http://127.0.0.1:3128", "/opt/ca.pem"},
        {"an https endpoint", "https://127.0.0.1:10001/a", std::nullopt, "/opt/b.pem", "http://127.0.0.1:3128",
         "/opt/b.pem"},
        {"plain http to loopback", "http://127.0.0.1:10000/a", std::nullopt, std::nullopt, "", ""},
    };
    scoped_env account("VELKIN_STORAGE_ACCOUNT", "acct"), token("VELKIN_SAS_TOKEN", "sv=1"),
        proxy("https_proxy", "http://velkin:s3cret@127.0.0.1:3128"), no_proxy("no_proxy", std::nullopt),
        no_proxy_upper("NO_PROXY", std::nullopt);
    std::string known_here;
    for (const char* place : known_ca_bundles)
        if (known_here.empty() && std::filesystem::is_regular_file(place))
            known_here = place;
    for (const auto& c : cases) {
        scoped_env endpoint("VELKIN_BLOB_ENDPOINT", c.endpoint), curl_ca("CURL_CA_BUNDLE", c.curl_ca_bundle),
            cert_file("SSL_CERT_FILE", c.ssl_cert_file);
        const repository_settings settings = read_repository_settings();
        EXPECT_EQ(settings.proxy ? settings.proxy->shown : "", c.proxy_shown) << c.what;
        EXPECT_EQ(settings.ca_bundle.file, c.ca_bundle.empty() ? known_here : c.ca_bundle) << c.what;
    }
}
