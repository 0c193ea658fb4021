#pragma once

// What tells a regular file from its later selves without reading it, as
// git's index does: its device and inode, its size, and its modification
// and change times to the nanosecond. A write in place moves the change
// time, which no user can set back; another file renamed over the name has
// another inode.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;  // since 1970, as the file system keeps it
    int64_t changed_ns = 0;

    bool operator==(const file_identity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_ns == other.modified_ns && changed_ns == other.changed_ns;
    }
    bool operator!=(const file_identity& other) const { return !(*this == other); }
};

// The identity of the regular file open at `fd`; nothing for anything else.
std::optional<file_identity> identity_of(int fd);

// The identity of the regular file open at `fd`, taken only once it can be
// relied on: a write within the clock tick of the file's last change would
// leave both times as they are, so while that change is this recent it
// first waits for the tick to pass (a few milliseconds). Nothing when the
// file system keeps whole seconds and the change is younger than two, when
// the change lies ahead of the clock, when the file keeps changing, or for
// anything but a regular file.
std::optional<file_identity> settled_identity(int fd);

// What a read of a file can vouch for.
struct identity_across_read {
    bool unchanged = false;  // the file had one identity before and after the read
    // That identity, when it was settled before the read: what a later look
    // at the file may be compared with. Nothing when it could not be relied on.
    std::optional<file_identity> identity;
};

// Runs `read` over the regular file open at `fd`, taking the file's identity
// before (settled) and again after. Before it, the write-back of the file's
// dirty pages is started, so that a write through a shared mapping of
// pages already dirty faults again and moves the times: one that dirties a
// page between that and the identity being taken, or any on a file system
// that never writes back (tmpfs, ramfs), stays unseen. What `read` throws
// passes through.
identity_across_read identity_across(int fd, const std::function<void()>& read);

// Whether `landed`, taken of a file just moved under another name, is the
// file `written` was taken of before the move with nothing written since:
// the same device, inode, size and modification time, and a change time no
// earlier (moving a file sets its change time and nothing else).
bool moved_unchanged(const file_identity& written, const file_identity& landed);

// The identity of the file standing at `path` (settled), when it vouches for
// the bytes of the file `written` was taken of before it was moved there:
// `landed`, taken of that file at once after the move (a change after that
// look gets a later change time, on file systems with fine-grained times),
// is `written` moved (moved_unchanged), and `path` holds exactly `landed`.
// Nothing otherwise.
std::optional<file_identity> identity_after_move(const file_identity& written, const file_identity& landed,
                                                 const std::filesystem::path& path);

// A write lease on the regular file open at `fd` (F_SETLEASE), held from
// its making until release() or its end: any open of the file through
// another open file description, by this process too, breaks it, and the
// opener waits for the release (read-only openers, or O_NONBLOCK ones, are
// told EWOULDBLOCK at once). A break sends SIGURG, whose default is to be
// ignored, never the SIGIO that would end the process.
class write_lease {
public:
    enum class state_t {
        held,            // nobody else has the file open
        open_elsewhere,  // it was open through another description: none could be had
        unsupported,     // the file system, or the system's settings, give none
    };
    explicit write_lease(int fd);
    ~write_lease() { release(); }
    write_lease(const write_lease&) = delete;
    write_lease& operator=(const write_lease&) = delete;

    state_t state() const { return m_state; }
    // Whether anyone opened the file since the lease was taken: a held lease
    // that no longer answers F_WRLCK. False when none was held. Asked before
    // release().
    bool broken() const;
    void release();

private:
    int m_fd;
    state_t m_state;
    bool m_released = false;
};

// Runs `move`, which puts the regular file open at `fd` under another name,
// and takes the file's identity at once after it, holding a write_lease
// across both: a process woken by the file's arrival could otherwise write
// it and set its time back before the look, unseen. Nothing when anyone
// opened the file meanwhile or had it open already; where no lease can be
// had for want of support, the identity all the same.
std::optional<file_identity> identity_across_move(int fd, const std::function<void()>& move);
