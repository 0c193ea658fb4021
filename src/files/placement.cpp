#include "files/placement.h"

#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t piece_size = size_t{8} << 20;

// The bytes of `in` into `out`, in kernel copies where the file systems
// allow, else through a buffer. Returns 0 or the errno of the failure.
int copy_bytes(int in, int out, bool (*stop)())
{
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        if (stop && stop())
            return EINTR;
        ssize_t n;
        if (kernel_copy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, piece_size, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(size_t{1} << 20);
            n = ::read(in, buffer.data(), buffer.size());
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t written = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return written < 0 ? errno : ENOSPC;
                done += written;
            }
        }
        if (n == 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

}  // namespace

bool copy_into_place(const fs::path& from, const fs::path& to, bool replace, bool (*stop)())
{
    const auto failed = [&](int error) {
        return std::runtime_error("Failed to place file " + to.string() + ": " + std::strerror(error));
    };
    file_descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat source {};
    if (in.get() < 0 || ::fstat(in.get(), &source) != 0)
        throw failed(errno);

    std::string temporary = (to.parent_path() / ".velkin-place-XXXXXX").string();
    file_descriptor out(::mkstemp(temporary.data()));
    if (out.get() < 0)
        throw failed(errno);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int error = ::fchmod(out.get(), source.st_mode & 0777 & ~mask) != 0 ? errno : 0;
    if (error == 0)
        error = copy_bytes(in.get(), out.get(), stop);
    if (error == 0 && out.close() != 0)
        error = errno;

    bool placed = false;
    if (error == 0 && replace) {
        placed = ::rename(temporary.c_str(), to.c_str()) == 0;
        error = placed ? 0 : errno;
    } else if (error == 0) {
        // A hard link never replaces what stands there already; where the file
        // system has none, a rename after a look is the next best thing.
        placed = ::link(temporary.c_str(), to.c_str()) == 0;
        error = placed || errno == EEXIST ? 0 : errno;
        if (error == EPERM || error == EOPNOTSUPP) {
            struct stat existing {};
            placed = ::lstat(to.c_str(), &existing) != 0 && ::rename(temporary.c_str(), to.c_str()) == 0;
            error = 0;
            if (placed)
                return true;
        }
    }
    if (!(placed && replace))
        ::unlink(temporary.c_str());
    if (error == EINTR && stop && stop())
        throw std::runtime_error("Interrupted");
    if (error != 0)
        throw failed(error);
    return placed;
}
