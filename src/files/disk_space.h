#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Bytes free to unprivileged users on the file system holding `folder` or
// its nearest existing parent; nothing when that cannot be read.
std::optional<uint64_t> free_space(const std::filesystem::path& folder);

// "Not enough space in <folder>: <needed> needed, <free> free", sizes in
// binary units.
std::string format_space_shortfall(std::filesystem::path folder, uint64_t needed, uint64_t free);

// Throws std::runtime_error with format_space_shortfall's message when the
// file system that holds `folder` (or would hold it: a folder not made yet
// is looked up through its nearest existing parent) has fewer than `needed`
// bytes free for unprivileged use. Free space that cannot be read lets the
// run go on: writing then fails with its own message if it must.
void ensure_space(std::filesystem::path folder, uint64_t needed);
