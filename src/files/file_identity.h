#pragma once

// What tells a regular file from its later selves without reading it, as
// git's index does: its device and inode, its size, and its modification
// and change times to the nanosecond. A write in place moves the change
// time, which no user can set back; another file renamed over the name has
// another inode.

#include <cstdint>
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
