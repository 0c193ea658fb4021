#include "files/disk_space.h"

#include "text/text.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

// No local file system allocates in larger units (ext4, XFS and tmpfs go up
// to 64 KiB); a network file system tells its transfer size there instead
// (NFS: 1 MiB), which says nothing of how its server stores a file.
constexpr uint64_t largest_block = uint64_t{64} << 10;

}  // namespace

std::optional<file_system_room> room_in(const fs::path& folder)
{
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    if (ec)
        return std::nullopt;
    for (;;) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0) {
            if (info.f_blocks == 0)
                return std::nullopt;
            const uint64_t block = info.f_bsize == 0 ? 1 : std::min<uint64_t>(info.f_bsize, largest_block);
            file_system_room room{static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize), block,
                                  std::nullopt, false};
            if (info.f_files != 0)
                room.inodes = static_cast<uint64_t>(info.f_favail);
            struct statfs kind {};
            room.links_take_inodes = ::statfs(at.c_str(), &kind) == 0 && kind.f_type == TMPFS_MAGIC;
            return room;
        }
        // Only a folder not made yet is looked up higher; any other error
        // (no permission, a name too long) leaves the space unknown.
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path())
            return std::nullopt;
        at = at.parent_path();
    }
}

uint64_t whole_blocks(uint64_t size, uint64_t block)
{
    if (block <= 1 || size % block == 0)
        return size;
    const uint64_t rounded = size - size % block;
    return rounded > UINT64_MAX - block ? UINT64_MAX : rounded + block;
}

std::string format_space_shortfall(fs::path folder, uint64_t needed, uint64_t free)
{
    return "Not enough space in " + folder.string() + ": " + format_bytes(needed) + " needed, " +
           format_bytes(free) + " free";
}

std::string format_inode_shortfall(fs::path folder, uint64_t needed, uint64_t free)
{
    return "Not enough inodes in " + folder.string() + ": " + std::to_string(needed) + " needed, " +
           std::to_string(free) + " free";
}

void ensure_space(fs::path folder, const std::function<uint64_t(uint64_t block)>& needed)
{
    ensure_space(std::move(folder), [&needed](uint64_t block) { return space_need{needed(block), 0, 0}; });
}

void ensure_space(fs::path folder, const std::function<space_need(uint64_t block)>& needed)
{
    const auto room = room_in(folder);
    if (!room)
        return;
    const space_need wanted = needed(room->block);
    if (wanted.bytes > room->free)
        throw std::runtime_error(format_space_shortfall(folder, wanted.bytes, room->free));
    if (!room->inodes)
        return;
    const uint64_t inodes = wanted.files + (room->links_take_inodes ? wanted.links : 0);
    if (inodes > *room->inodes)
        throw std::runtime_error(format_inode_shortfall(folder, inodes, *room->inodes));
}

void ensure_space(fs::path folder, uint64_t file_size)
{
    ensure_space(std::move(folder), [file_size](uint64_t block) { return whole_blocks(file_size, block); });
}
