#pragma once

#include <cstddef>
#include <functional>
#include <string>

// A POSIX file descriptor, closed when its owner goes.
class file_descriptor {
public:
    explicit file_descriptor(int fd = -1) : m_fd(fd) {}
    ~file_descriptor();
    file_descriptor(file_descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    file_descriptor& operator=(file_descriptor&& other) noexcept;
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes it now, for the caller to see whether that worked: 0 or -1 (errno set).
    int close();

private:
    int m_fd;
};

// A folder held open for calls on names in it (openat, renameat2 and the
// like), so that no call walks the folder's path again; where it cannot be
// opened, calls name files by their whole paths and fail as they would.
class folder_handle {
public:
    // Without `open`, calls always name files by their whole paths.
    explicit folder_handle(const std::string& path, bool open = true);
    // The descriptor for the *at calls: the folder's, or AT_FDCWD.
    int fd() const;
    // What those calls take for `name` in the folder.
    std::string name_of(const std::string& name) const;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    file_descriptor m_fd;
};

// Marks the file open at `fd` as this process's for as long as it stays open
// here, by an flock that the kernel drops when the process ends, however it
// ends: what a dead run left is then told from what a live run holds. False
// when another process holds it, or it was removed meanwhile (by a sweep
// that found it unheld).
bool hold_as_owner(int fd);

// Writes all of `data` to `fd`, again after a signal; false when a write
// fails (errno set; ENOSPC when the file system takes nothing more).
bool write_all(int fd, const char* data, size_t length);

// The most a loop over a local file reads between two looks at the stop
// check: a signal ends any of them within a fraction of a second.
constexpr size_t stop_check_bytes = size_t{1} << 20;

// Reads `fd` from its offset to its end in pieces of at most `piece` bytes,
// each handed to `take`; `stop` is asked before every piece. Returns 0 at
// the end, EINTR once `stop` said true, or the errno of a failed read.
int read_to_end(int fd, const std::function<void(const char* data, size_t size)>& take,
                const std::function<bool()>& stop, size_t piece = stop_check_bytes);

// Makes `path` hold `text`, whole or not at all for any reader: written
// beside it and renamed over it; what stands under the temporary's name (a
// link, say) is removed, never written through. False when it could not.
bool replace_file_whole(const std::string& path, const std::string& text);

// Opens the regular file at `path` for reading and writing, never through a
// link: a link or anything else in its place is removed and the file made
// anew (empty). `fresh` tells which happened. The descriptor, or -1 (errno set).
int open_regular_file(const std::string& path, bool& fresh);

// What the regular file at `path` holds, read without following a link;
// empty when it is no such file, cannot be read or is larger than `largest`.
std::string read_small_file(const std::string& path, size_t largest);
