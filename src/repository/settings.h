#pragma once

#include "repository/proxy.h"
#include "repository/trust_store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The package container.
extern const char* const package_container;

constexpr int default_download_streams = 16;
constexpr unsigned default_chunk_mib = 16;

// Where the repository is and how to reach it, read from the environment:
// VELKIN_STORAGE_ACCOUNT, VELKIN_SAS_TOKEN, and optionally
// VELKIN_BLOB_ENDPOINT, VELKIN_STALL_TIMEOUT (seconds),
// VELKIN_DOWNLOAD_STREAMS, VELKIN_DOWNLOAD_CHUNK_MIB and VELKIN_MAX_RATE;
// and the proxy and the CA bundle for the blob service. Never printed.
struct repository_settings {
    std::string account_name;
    std::string sas_token;
    std::string custom_endpoint;  // empty: the account's public endpoint
    long stall_timeout_seconds = 60;
    int download_streams = default_download_streams;  // 1: one request for the whole blob
    uint64_t chunk_size = uint64_t{default_chunk_mib} << 20;
    // Bytes a second that a download takes over all its streams; 0: no cap.
    uint64_t max_rate = 0;
    // The first back-off before a retry; not read from the environment (a
    // test of many retries shortens it).
    std::chrono::milliseconds first_retry_wait{1000};
    std::optional<proxy_t> proxy;  // none: requests go straight to the service
    ca_bundle_t ca_bundle;         // no file: libcurl's own default
};

// The blob service URL the settings name: the custom endpoint, else the
// account's public one.
std::string blob_endpoint(const repository_settings& settings);

// Throws std::runtime_error naming a missing or malformed variable.
repository_settings read_repository_settings();

// Checks a blob service URL: https, or plain http only to a loopback host,
// since the token travels in every URL; no query or fragment. Returns the
// URL without trailing slashes. Throws std::runtime_error otherwise.
std::string checked_endpoint(const std::string& url);

// Whether the blob service would take `name` as an account name: 3 to 24
// lower-case letters and digits. It becomes part of a host name.
bool is_valid_account_name(const std::string& name);
