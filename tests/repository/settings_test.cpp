#include "repository/settings.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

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
