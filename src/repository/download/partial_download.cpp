#include "repository/download/partial_download.h"

#include "files/file_descriptor.h"
#include "files/placement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

const char* const partial_folder_name = ".velkin-partial";

namespace {

constexpr auto save_interval = std::chrono::milliseconds(500);
constexpr size_t largest_state_record = size_t{1} << 24;

// A file name for the blob: names may hold "/" and run past NAME_MAX.
std::string entry_key(const std::string& blob_name)
{
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : blob_name) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char key[17];
    (void)std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return key;
}

std::runtime_error unusable_folder(const fs::path& folder, int error)
{
    return std::runtime_error("Cannot keep partial downloads in " + folder.string() + ": " + std::strerror(error));
}

}  // namespace

void discard_partial_download(const fs::path& folder, const std::string& blob_name)
{
    const std::string key = entry_key(blob_name);
    std::error_code ec;
    bool left = false;
    for (const char* suffix : {".part", ".state", ".lock"})
        left = left || fs::exists(fs::symlink_status(folder / (key + suffix), ec));
    if (!left)
        return;
    try {
        partial_download leftover(folder, blob_name);
        leftover.start_afresh();  // its owner then removes the entry
    } catch (const std::runtime_error&) {
        // Held by a live run, or the folder unusable: left as it is.
    }
}

partial_download::partial_download(fs::path folder, const std::string& blob_name)
    : m_folder(std::move(folder)), m_blob_name(blob_name), m_tracked(true)
{
    std::error_code ignored;
    fs::create_directory(m_folder, ignored);
    const std::string key = entry_key(blob_name);
    m_part = m_folder / (key + ".part");
    m_record = m_folder / (key + ".state");
    m_lock = m_folder / (key + ".lock");
    lock(blob_name);
    load(blob_name);
}

partial_download::partial_download(fs::path file) : m_part(std::move(file))
{
    m_fd = ::open(m_part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0)
        throw std::runtime_error("Failed to open destination file.");
}

void partial_download::lock(const std::string& blob_name)
{
    // The lock file goes when its holder is done; a lock taken on a file
    // already unlinked would guard nothing, so go again.
    std::error_code ignored;
    for (int tries = 0;; ++tries) {
        m_lock_fd = ::open(m_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_lock_fd < 0 && errno == ENOENT && tries < 10) {
            fs::create_directory(m_folder, ignored);  // another run just removed it, empty
            continue;
        }
        if (m_lock_fd < 0 && errno == ELOOP && tries < 10) {
            ::unlink(m_lock.c_str());  // a link is no lock of ours
            continue;
        }
        if (m_lock_fd < 0)
            throw unusable_folder(m_folder, errno);
        if (::flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(m_lock_fd);
            if (error == EWOULDBLOCK)
                throw std::runtime_error("Another velkin run is downloading " + blob_name);
            throw unusable_folder(m_folder, error);
        }
        struct stat held {}, named {};
        if (::fstat(m_lock_fd, &held) == 0 && ::lstat(m_lock.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            break;
        ::close(m_lock_fd);
    }
}

void partial_download::load(const std::string& blob_name)
{
    bool fresh = false;
    m_fd = open_regular_file(m_part.string(), fresh);
    if (m_fd < 0)
        throw unusable_folder(m_folder, errno);
    auto loaded = fresh ? std::nullopt
                        : parse_partial_record(read_small_file(m_record.string(), largest_state_record), blob_name);
    struct stat status {};
    // The bytes it speaks of must still be there.
    if (loaded && ::fstat(m_fd, &status) == 0 && static_cast<uint64_t>(status.st_size) >= loaded->written_end())
        m_state = std::move(*loaded);
    else
        start_afresh();
}

partial_download::~partial_download()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_tracked)
        return;
    std::error_code ignored;
    if (!m_committed) {
        if (m_state.known && !m_state.etag.empty()) {
            save();
        } else {
            fs::remove(m_part, ignored);
            fs::remove(m_record, ignored);
        }
    }
    ::unlink(m_lock.c_str());  // while still holding it
    ::close(m_lock_fd);
    ::rmdir(m_folder.c_str());  // only when nothing else is kept there, and never a link
}

bool partial_download::write_at(const char* data, size_t size, uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

long partial_download::read_at(char* data, size_t size, uint64_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(m_fd, data, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

void partial_download::reserve(uint64_t size)
{
    if (size > 0 && ::fallocate(m_fd, 0, 0, static_cast<off_t>(size)) != 0 &&
        ::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        return;  // the ranges are written all the same, each where it belongs
}

void partial_download::start_afresh()
{
    m_state = download_state{};
    // Bytes of another blob left past the end of this one would end up in
    // the archive (a device, say /dev/full, has no length to cut).
    struct stat status {};
    if (::ftruncate(m_fd, 0) != 0 && ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        throw std::runtime_error("Failed to download blob.");
    if (m_tracked) {
        std::error_code ignored;
        fs::remove(m_record, ignored);
    }
}

void partial_download::checkpoint(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_tracked || (!force && now - m_last_save < save_interval))
        return;
    m_last_save = now;
    save();
}

void partial_download::save()
{
    std::error_code ignored;
    if (!m_state.known || m_state.etag.empty()) {
        fs::remove(m_record, ignored);
        return;
    }
    // Another run may read it at any moment: all of it or none of it. With
    // no record the next run starts afresh.
    replace_file_whole(m_record.string(), format_partial_record(m_blob_name, m_state));
}

void partial_download::finish_writing()
{
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0)
        throw std::runtime_error("Failed to download blob.");
}

void partial_download::mark_written()
{
    m_written = settled_identity(m_fd);
}

std::optional<file_identity> partial_download::commit_to(const fs::path& archive, const std::function<bool()>& stop)
{
    // Before anyone else can find it under the archive's name, the
    // descriptor the bytes went through tells whether the file is still as
    // it was once they were all written.
    const bool intact = m_written && identity_of(m_fd) == m_written;
    const file_descriptor held(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
    finish_writing();
    std::error_code moved;
    // At once, before anyone else may change it (see identity_after_move).
    const auto landed = identity_across_move(held.get(), [&] { fs::rename(m_part, archive, moved); });
    const bool copied = moved == std::errc::cross_device_link;
    if (copied) {
        copy_into_place(m_part, archive, true, stop);  // the folder leads to another file system
        fs::remove(m_part, moved);
    } else if (moved) {
        throw fs::filesystem_error("cannot rename", m_part, archive, moved);
    }
    m_committed = true;
    std::error_code ignored;
    fs::remove(m_record, ignored);
    if (!intact || copied || !landed)
        return std::nullopt;
    return identity_after_move(*m_written, *landed, archive);
}
