#pragma once

#include "support/scoped.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The message of what `action` throws, or "(no failure)".
std::string failure_of(const std::function<void()>& action);

// Every path below `dir`, relative and sorted, folders with a trailing "/";
// velkin's records of downloaded archives (.velkin-known) left out.
std::vector<std::string> tree_of(const std::filesystem::path& dir);

// The value of `name` in a flat JSON object of strings (what azurite/sas.js
// prints); "" when it has none.
std::string json_string_named(const std::string& json, const std::string& name);

// What velkin writes to standard error when the listing, or the download,
// fails: the designed lines, before any explanation.
inline const std::string listing_failed = "\nFail to download product: Failed to access to repository\n";
inline const std::string download_failed = "\nFail to download product: Failed to download blob.\n";

// The signature of a SAS token (what must never be shown); "" when it has none.
std::string signature_of(const std::string& token);

// Runs action(0) to action(count - 1) each on a thread of its own, all at
// once, and returns when all have ended: for cases that mostly wait (on
// retries, time-outs) and share nothing. Rethrows the first failure.
void run_each_at_once(size_t count, const std::function<void(size_t index)>& action);

// Reproducible incompressible bytes.
std::string random_bytes(size_t size, unsigned seed = 42);

// Points the repository settings at `endpoint` with `sas` for one scope.
struct scoped_repository_env {
    scoped_env endpoint, token, account;
    scoped_repository_env(const std::string& url, const std::string& sas)
        : endpoint("VELKIN_BLOB_ENDPOINT", url), token("VELKIN_SAS_TOKEN", sas),
          account("VELKIN_STORAGE_ACCOUNT", std::nullopt)
    {
    }
};
