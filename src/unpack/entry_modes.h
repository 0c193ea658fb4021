#pragma once

#include "unpack/zip_format.h"

#include <optional>

// What an entry becomes on disk, read from its "version made by" and
// external attributes as unzip reads them on Linux.

// The read, write and execute bits of the Unix mode `entry` carries: one
// made on a system that keeps Unix modes in the high 16 bits of the
// external attributes (Unix, VMS, BeOS and the like), or made on FAT by a
// tool that put there a mode agreeing with the DOS attributes. Never
// set-user-id, set-group-id or sticky. Nothing for the others: they get a
// new file's mode. Either way the umask applies.
std::optional<unsigned> permission_bits(const archive_entry& entry);

// Whether the archive marks `entry` as a symbolic link (its data the
// target): made on a system whose symbolic links unzip restores, with the
// link type in its Unix mode.
bool is_symbolic_link(const archive_entry& entry);
