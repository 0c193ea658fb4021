#include "workflow/overwrite.h"

#include "files/file_descriptor.h"

#include <isa-l/crc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

uint32_t crc32_of(uint32_t crc, const char* data, size_t size)
{
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data), size);
}

}  // namespace

namespace {

standing_t standing_in(int folder, const char* name)
{
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return standing_t::nothing;  // placing it tells why it cannot be had
    if (S_ISREG(status.st_mode))
        return standing_t::file;
    if (S_ISLNK(status.st_mode))
        return standing_t::link;
    if (S_ISDIR(status.st_mode))
        return standing_t::folder;
    return standing_t::other;
}

}  // namespace

standing_t standing_at(const fs::path& path)
{
    return standing_in(AT_FDCWD, path.c_str());
}

standing_t standing_at(const folder_handle& folder, const std::string& name)
{
    return standing_in(folder.fd(), folder.name_of(name).c_str());
}

placing_t placing_of(const run_placement& run, const std::string& name, standing_t standing)
{
    // Said on every run that asks to replace, whether its archive has
    // landed yet or not: the same line on the run that fetches it and after.
    if (run.packages.count(name) != 0)
        return run.overwrite ? placing_t::keep_package : placing_t::keep;
    if (run.placed.count(name) != 0)
        return placing_t::keep;
    // What cannot be replaced is said so on every run that asks to, the
    // re-run that replaces only what differs included.
    if (run.overwrite && standing == standing_t::folder)
        return placing_t::keep_folder;
    if (run.overwrite && standing == standing_t::other)
        return placing_t::keep_special;
    if (run.only && run.only->count(name) == 0)
        return placing_t::keep;
    switch (standing) {
    case standing_t::nothing:
        return placing_t::place;
    case standing_t::file:
    case standing_t::link:
        return run.overwrite ? placing_t::place : placing_t::keep;
    case standing_t::folder:
    case standing_t::other:
        break;
    }
    return placing_t::keep;
}

std::optional<std::string> kept_line(placing_t placing, const fs::path& path)
{
    switch (placing) {
    case placing_t::keep_folder:
        return "Keeping the folder " + path.string() + ": only files are replaced";
    case placing_t::keep_special:
        return "Keeping the special file " + path.string() + ": only files are replaced";
    case placing_t::keep_package:
        return "Keeping the package " + path.string() + ": files never replace the run's packages";
    case placing_t::place:
    case placing_t::keep:
        break;
    }
    return std::nullopt;
}

std::optional<uint32_t> descriptor_crc32(int fd, const std::function<bool()>& stop)
{
    uint32_t crc = 0;
    const int error = read_to_end(fd, [&crc](const char* data, size_t size) { crc = crc32_of(crc, data, size); }, stop);
    if (error == EINTR)
        throw std::runtime_error("Interrupted");
    if (error != 0)
        return std::nullopt;
    return crc;
}

bool holds_entry(const fs::path& path, const flat_entry& entry, const std::function<bool()>& stop)
{
    if (entry.link) {
        if (entry.size > 4096)
            return false;
        std::vector<char> target(static_cast<size_t>(entry.size) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        return n >= 0 && static_cast<uint64_t>(n) == entry.size &&
               crc32_of(0, target.data(), static_cast<size_t>(n)) == entry.crc;
    }
    const file_descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) != entry.size)
        return false;
    return descriptor_crc32(fd.get(), stop) == entry.crc;
}
