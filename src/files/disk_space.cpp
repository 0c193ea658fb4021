#include "files/disk_space.h"

#include "text/text.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

std::optional<uint64_t> free_space(const fs::path& folder)
{
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    if (ec)
        return std::nullopt;
    for (;;) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0)
            return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
        // Only a folder not made yet is looked up higher; any other error
        // (no permission, a name too long) leaves the space unknown.
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path())
            return std::nullopt;
        at = at.parent_path();
    }
}

std::string format_space_shortfall(fs::path folder, uint64_t needed, uint64_t free)
{
    return "Not enough space in " + folder.string() + ": " + format_bytes(needed) + " needed, " +
           format_bytes(free) + " free";
}

void ensure_space(fs::path folder, uint64_t needed)
{
    const auto free = free_space(folder);
    if (free && needed > *free)
        throw std::runtime_error(format_space_shortfall(folder, needed, *free));
}
