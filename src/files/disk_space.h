#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// "1.5 MiB": binary units, one decimal from KiB on.
std::string format_bytes(uint64_t bytes);

// "Not enough space in <folder>: <needed> needed, <free> free", sizes in
// binary units.
std::string format_space_shortfall(std::filesystem::path folder, uint64_t needed, uint64_t free);

// Throws std::runtime_error with format_space_shortfall's message when the
// file system that holds `folder` (or would hold it: a folder not made yet
// is looked up through its nearest existing parent) has fewer than `needed`
// bytes free for unprivileged use. Free space that cannot be read lets the
// run go on: writing then fails with its own message if it must.
void ensure_space(std::filesystem::path folder, uint64_t needed);
