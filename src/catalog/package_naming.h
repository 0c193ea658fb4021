#pragma once

// What package names say: the tokens a target's packages carry, which
// blob names are packages of a product, and the product stems.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A package: its blob name exactly as listed, and its last-modification
// time in seconds since the epoch, UTC.
using package_entry_t = std::pair<std::string, int64_t>;

// The tokens that package names carry for a target.
struct target_tokens_t {
    std::string os;    // "windows", "deb" or "rpm"
    std::string arch;  // "x86_64", "amd64", "arm64" or "aarch64"
};

// Validates the target (case-insensitively; the OS type first) and
// translates it. Throws std::runtime_error "Invalid OS" or "Invalid architecture".
target_tokens_t target_tokens(const std::string& ostype, const std::string& arch);

// Whether the blob `name` is a package of `stem` for the target: not an
// ".html" page, carries the OS token, the architecture token (waived for
// some cvn-sdk versions) and the stem, all as case-sensitive substrings.
bool is_listed_package(const std::string& name, const std::string& stem, const target_tokens_t& tokens);

// The package stems in catalogue order: each product's name in lower case,
// and "cvn-gpu-plvex" right after "cvn-gpu-vex".
std::vector<std::string> package_stems();
