/*
 * Ties descriptors to owners that close them, and builds whole-file reads, writes and replacements
 * on plain system calls. Failed calls come back as false, -1, an errno or an empty text. Where a
 * path is opened as a file, links are not followed. A folder_handle gives the descriptor and the
 * name for an *at call, and the two must be used together.
 */
#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

file_descriptor::~file_descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept
{
    // Without this check a move onto itself would close the descriptor and lose it.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int file_descriptor::close()
{
    // The descriptor is forgotten even when close fails: Linux has released the number by then,
    // and a second close could hit another file.
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
}

bool hold_as_owner(int fd)
{
    struct stat info {};
    // The link count is read only after the lock is won, since the file may be removed just before
    // that; a lock on a file without a name is worth nothing.
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

bool write_all(int fd, const char* data, size_t length)
{
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, yet callers read one after false.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int read_to_end(int fd, const std::function<void(const char*, size_t)>& take, const std::function<bool()>& stop,
                size_t piece)
{
    // `piece` must not be 0: a read into an empty buffer returns 0 and would pass for the end of
    // the file.
    std::vector<char> buffer(piece);
    for (;;) {
        if (stop && stop())
            return EINTR;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        take(buffer.data(), static_cast<size_t>(n));
    }
}

bool replace_file_whole(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, text.data(), text.size());
    // close is checked before the rename because it can report a write error that came late;
    // `path` then keeps what it held.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

int open_regular_file(const std::string& path, bool& fresh)
{
    fresh = false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Saved at once, as the calls below may overwrite errno.
    const int error = errno;
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        (void)::fcntl(fd, F_SETFL, 0);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    std::error_code ignored;
    // A link or a folder fails to open with an error other than ENOENT, so it is removed here, a
    // folder with all it holds.
    if (fd >= 0 || error != ENOENT)
        std::filesystem::remove_all(path, ignored);
    fresh = true;
    // O_EXCL makes this fail if something still stands at `path`, so a descriptor from here is for
    // a new file.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::string read_small_file(const std::string& path, size_t largest)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= largest) {
        char buffer[65536];
        // The file may grow meanwhile: never past the bound.
        for (ssize_t n; text.size() <= largest && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A file that grew past the bound gives an empty text, not one cut short.
    return text.size() <= largest ? text : std::string();
}

folder_handle::folder_handle(const std::string& path, bool open)
    : m_path(path), m_fd(open ? ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1)
{
}

int folder_handle::fd() const
{
    return m_fd.get() >= 0 ? m_fd.get() : AT_FDCWD;
}

std::string folder_handle::name_of(const std::string& name) const
{
    if (m_fd.get() >= 0)
        return name;
    // For folder "/a" and name "b" this gives "/a/b", to go with AT_FDCWD; with the folder open,
    // "b" alone is enough.
    return m_path.empty() || m_path.back() == '/' ? m_path + name : m_path + "/" + name;
}
