#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// What the file system holding a folder has room for.
struct file_system_room {
    uint64_t free = 0;   // bytes free to unprivileged users
    uint64_t block = 1;  // the unit a file takes room in: its size is rounded up to whole ones
    // Inodes free to unprivileged users; nothing when the file system counts
    // none (btrfs makes them as it goes, and tells 0).
    std::optional<uint64_t> inodes;
    bool links_take_inodes = false;  // tmpfs counts each further name of a file as one
};

// What files to be written take: bytes in whole blocks, one inode each, and
// the hard links made to them besides (an inode each where links take one).
struct space_need {
    uint64_t bytes = 0;
    uint64_t files = 0;
    uint64_t links = 0;
};

// The room on the file system holding `folder` or its nearest existing
// parent; nothing when that cannot be read, or when the file system tells no
// size at all (ramfs, which has no limit but memory: it is not checked).
std::optional<file_system_room> room_in(const std::filesystem::path& folder);

// `size` rounded up to whole blocks of `block` bytes (no rounding for 0 or 1),
// never past UINT64_MAX.
uint64_t whole_blocks(uint64_t size, uint64_t block);

// "Not enough space in <folder>: <needed> needed, <free> free", sizes in
// binary units.
std::string format_space_shortfall(std::filesystem::path folder, uint64_t needed, uint64_t free);

// "Not enough inodes in <folder>: <needed> needed, <free> free".
std::string format_inode_shortfall(std::filesystem::path folder, uint64_t needed, uint64_t free);

// Throws std::runtime_error with format_space_shortfall's message when the
// file system that holds `folder` (or would hold it: a folder not made yet
// is looked up through its nearest existing parent) has less room free for
// unprivileged use than `needed` says the files take in its blocks (it is
// given the block size). Room that cannot be read, or a file system without
// a size, lets the run go on: writing then fails with its own message if it must.
void ensure_space(std::filesystem::path folder, const std::function<uint64_t(uint64_t block)>& needed);
// The same, and then fails with format_inode_shortfall's message when the
// file system counts inodes and has fewer free than `needed` takes.
void ensure_space(std::filesystem::path folder, const std::function<space_need(uint64_t block)>& needed);
// The same for one file of `file_size` bytes.
void ensure_space(std::filesystem::path folder, uint64_t file_size);
