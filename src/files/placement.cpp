/*
 * Puts finished files under their final names by copy, hard link or rename. A copy is written to a
 * held temporary in the target's own folder, and only a complete one is renamed or linked to the
 * target name. Where nothing may be replaced that step goes through link_into_place, to which
 * move_into_place also turns when its rename is not supported. A refused target gives false; other
 * failures throw.
 */
#include "files/placement.h"

#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

const char* const placement_prefix = ".velkin-place-";

namespace {

// 8 MiB, or 8388608 bytes: the most one kernel copy moves before `stop` is asked again.
constexpr size_t piece_size = size_t{8} << 20;

// The bytes of `in` into `out`, in kernel copies where the file systems
// allow, else through a buffer. Returns 0 or the errno of the failure.
int copy_bytes(int in, int out, const std::function<bool()>& stop)
{
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        if (stop && stop())
            return EINTR;
        ssize_t n;
        if (kernel_copy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, piece_size, 0);
            // With null offsets the kernel copy moves both descriptors' own positions along, so
            // the buffered loop goes on where the last kernel copy ended, and nothing is copied
            // twice or skipped.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(size_t{1} << 20);
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0 && !write_all(out, buffer.data(), static_cast<size_t>(n)))
                return errno;
        }
        if (n == 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

std::runtime_error placement_failure(const fs::path& to, int error)
{
    return std::runtime_error("Failed to place file " + to.string() + ": " + std::strerror(error));
}

// A fresh temporary beside `to`, held by this run: a sweep of another run
// that took it for abandoned in the instant between making and holding it
// is removing it, so another is made.
std::string held_temporary(const fs::path& to, file_descriptor& out, file_descriptor& held)
{
    for (int attempt = 0;; ++attempt) {
        std::string temporary = (to.parent_path() / (std::string(placement_prefix) + "XXXXXX")).string();
        out = file_descriptor(::mkstemp(temporary.data()));
        if (out.get() < 0)
            throw placement_failure(to, errno);
        // The hold outlives out.close(), which is kept for seeing write errors.
        held = file_descriptor(::dup(out.get()));
        if (hold_as_owner(held.get()))
            return temporary;
        if (attempt == 8)
            throw placement_failure(to, held.get() < 0 ? errno : EAGAIN);
    }
}

}  // namespace

bool copy_into_place(const fs::path& from, const fs::path& to, bool replace, const std::function<bool()>& stop)
{
    file_descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat source {};
    if (in.get() < 0 || ::fstat(in.get(), &source) != 0)
        throw placement_failure(to, errno);

    file_descriptor out, held;
    const std::string temporary = held_temporary(to, out, held);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // mkstemp makes the file 0600, so the bits are set here: a source of 0666 under a mask of 022
    // gives 0644. The 0777 drops set-user-ID, set-group-ID and sticky bits.
    int error = ::fchmod(out.get(), source.st_mode & 0777 & ~mask) != 0 ? errno : 0;
    if (error == 0)
        error = copy_bytes(in.get(), out.get(), stop);
    // Closed before the placing, since some file systems, NFS among them, may report a failed
    // write only here; an error now keeps the copy from getting its final name.
    if (error == 0 && out.close() != 0)
        error = errno;

    bool placed = false;
    try {
        if (error == 0 && replace) {
            placed = ::rename(temporary.c_str(), to.c_str()) == 0;
            error = placed ? 0 : errno;
        } else if (error == 0) {
            // False with `error` still 0 means something stands at `to`: the temporary is removed
            // below and false returned without a throw.
            placed = link_into_place(temporary, to);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (!(placed && replace))
        ::unlink(temporary.c_str());  // gone already after a rename
    // EINTR can come from elsewhere than `stop`, so `stop` is asked once more: it has to keep
    // saying true for the copy to end as interrupted and not as a failed placement.
    if (error == EINTR && stop && stop())
        throw std::runtime_error("Interrupted");
    if (error != 0)
        throw placement_failure(to, error);
    return placed;
}

bool link_into_place(const fs::path& from, const fs::path& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
        // No hard links here (FAT, some network and FUSE file systems).
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        error = errno;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            // lstat does not follow links, so even a dangling link at `to` counts as something
            // standing there.
            struct stat existing {};
            if (::lstat(to.c_str(), &existing) == 0)
                return false;
            if (::rename(from.c_str(), to.c_str()) == 0)
                return true;
            error = errno;
        }
    }
    if (error == EEXIST)
        return false;
    throw placement_failure(to, error);
}

int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to)
{
    return ::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool move_into_place(const folder_handle& from, const std::string& from_name, const folder_handle& to,
                     const std::string& to_name, const rename_fn& rename)
{
    const int error =
        rename(from.fd(), from.name_of(from_name).c_str(), to.fd(), to.name_of(to_name).c_str());
    if (error == 0)
        return true;
    if (error == EEXIST)
        return false;
    const fs::path placed = fs::path(to.path()) / to_name;
    // After a hard link `from_name` still stands in its folder, while after a rename it is gone,
    // so a caller cannot count on either.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
        return link_into_place(fs::path(from.path()) / from_name, placed);
    throw placement_failure(placed, error);
}

bool rename_into_place(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    const int error = errno;
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
        return false;
    throw placement_failure(to, error);
}
