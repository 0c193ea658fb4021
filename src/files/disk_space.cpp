#include "files/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Bytes free to unprivileged users on the file system holding `folder` or
// its nearest existing parent; nothing when that cannot be read.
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

}  // namespace

std::string format_bytes(uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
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
