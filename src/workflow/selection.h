#pragma once

#include "repository/listing.h"

#include <string>
#include <vector>

// The package stems in catalogue order: each product's name in lower case,
// and "cvn-gpu-plvex" right after "cvn-gpu-vex".
std::vector<std::string> package_stems();

// Every package for the target over all stems, oldest first.
std::vector<package_entry_t> get_available_products(std::string ostype, std::string arch);

// The names of the newest packages, newest first: one per product type at
// most, fewer when the list is shorter. `packages` is sorted oldest first.
std::vector<std::string> newest_picks(const std::vector<package_entry_t>& packages);

// The position (from 1) that an answer picks among `count` packages, read
// the way std::stoi reads it; 0 when it is outside 1..count. Throws
// std::invalid_argument or std::out_of_range ("stoi") for no number at all
// or one beyond a 32-bit int.
size_t package_number(const std::string& answer, size_t count);

// `name` safe to show on a terminal: control bytes (below 0x20, and 0x7f)
// become "\n", "\r", "\t" or "\xHH" (lower-case hex), so do bytes that are
// not well-formed UTF-8; the C1 controls and the bidirectional formatting
// marks become "\uXXXX". Everything else, a backslash and UTF-8 included,
// stays as it is: the result is for reading, not for parsing back.
std::string printable_name(const std::string& name);

// The numbered list shown before the package question, names made printable.
std::string format_package_list(const std::vector<package_entry_t>& packages);

// Lists the packages for the target and retrieves the one the user picks
// by number, or with `latest` the newest ones without asking.
void install_product(std::string ostype, std::string arch, bool latest);
