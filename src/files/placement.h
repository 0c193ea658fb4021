#pragma once

#include "files/file_descriptor.h"

#include <filesystem>
#include <functional>

// The start of the name of a placement's hidden temporary file.
extern const char* const placement_prefix;

// Copies `from` into place as `to`, through a hidden temporary file beside
// `to`, so that no half-written file ever stands under `to`'s name, not even
// after a crash or a full disk. With `replace` an existing `to` is replaced;
// without it an existing `to` is kept and false is returned. The copy has
// `from`'s permission bits (less the umask). The temporary is held (see
// hold_as_owner) while it exists. `stop` is asked between pieces of a large
// copy; once it says true the copy ends with "Interrupted". Throws
// std::runtime_error "Failed to place file <to>: <reason>".
bool copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                     const std::function<bool()>& stop = {});

// Places the complete file `from` as `to` without a copy and without ever
// replacing what stands at `to`: by a hard link (`from` stays), or on a
// file system without hard links by a rename that refuses to replace, and
// where even that is missing by a rename after a look (`from` goes). False,
// and nothing changed, when something stands at `to`. Throws
// std::runtime_error "Failed to place file <to>: <reason>".
bool link_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The rename that never replaces: renameat2 with RENAME_NOREPLACE, of
// names relative to folder descriptors; 0, or the errno of its failure.
int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to);
using rename_fn = std::function<int(int from_folder, const char* from, int to_folder, const char* to)>;

// Places the complete file `from_name` of the folder `from` as `to_name`
// in `to` by one rename that refuses to replace what stands there
// (`rename`, rename_without_replacing unless told otherwise); where the
// file system has no such rename (EINVAL, ENOSYS, EOPNOTSUPP), as
// link_into_place does. False, and nothing changed, when something stands
// at `to_name`. Throws std::runtime_error "Failed to place file <to>: <reason>".
bool move_into_place(const folder_handle& from, const std::string& from_name, const folder_handle& to,
                     const std::string& to_name, const rename_fn& rename = rename_without_replacing);

// Places the complete file `from` as `to` by one rename, replacing the file
// or link standing at `to`: a program that has the old file open keeps it,
// a link's target is untouched, and no reader ever finds `to` half written.
// `from` goes. False, and nothing changed, when a folder stands at `to`.
// Throws std::runtime_error "Failed to place file <to>: <reason>".
bool rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);
