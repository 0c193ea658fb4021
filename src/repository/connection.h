#pragma once

#include "repository/blob_client.h"

#include <memory>
#include <string>

// The package container.
extern const char* const package_container;

// Where the repository is and how to reach it, read from the environment:
// VELKIN_STORAGE_ACCOUNT, VELKIN_SAS_TOKEN, VELKIN_BLOB_ENDPOINT (optional)
// and VELKIN_STALL_TIMEOUT (optional, seconds). Never printed.
struct repository_settings {
    std::string account_name;
    std::string sas_token;
    std::string custom_endpoint;  // empty: the account's public endpoint
    long stall_timeout_seconds = 60;
};

// Throws std::runtime_error naming a missing or malformed variable.
repository_settings read_repository_settings();

// Checks a blob service URL: https, or plain http only to a loopback host,
// since the token travels in every URL; no query or fragment. Returns the
// URL without trailing slashes. Throws std::runtime_error otherwise.
std::string checked_endpoint(const std::string& url);

// The client of one repository operation, built from the settings.
std::unique_ptr<blob_client> open_repository_connection();
