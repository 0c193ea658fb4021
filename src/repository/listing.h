#pragma once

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

// The packages of each stem for the target, from one pass over every page of
// the package container: one list per stem, each in listing order. A blob's
// time is its Last-Modified as listed; only an item listed without one (a
// virtual directory) costs a properties request. Throws std::runtime_error
// "Failed to access to repository" when a page cannot be had, or when a
// page hands back a marker already asked with (the listing would never end).
std::vector<std::vector<package_entry_t>> list_packages(const target_tokens_t& tokens,
                                                        const std::vector<std::string>& stems);

// The packages of one product stem for one target, in listing order, with
// their modification times.
std::vector<package_entry_t> Azure_product_list(std::string ostype, std::string arch, std::string stem);
