#pragma once

#include "files/disk_space.h"
#include "files/staging.h"
#include "text/name_store.h"
#include "unpack/archive_source.h"
#include "workflow/overwrite.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What unpacking `archive` in staging and placing its files takes on a file
// system of blocks of `block` bytes: each file in whole blocks and an inode,
// the staging folder and its small folders. Placed by renames: no file has
// a second name meanwhile.
space_need unpacking_need(const archive_source& archive, uint64_t block);

// Unpacks `archive` flat in a staging folder inside `install_dir` and places
// each file it holds directly in `install_dir` (folders flattened, as
// `unzip -j` does) by a rename that never replaces (see move_into_place),
// so no byte is written twice and no file stands there half written. A file already there is kept (with
// `run.overwrite` replaced by one rename, see run_placement), and of two
// entries with one name the first in the archive is placed. A link entry is
// placed as a symbolic link only when its target is a sibling. An entry
// named like one of velkin's own files in the installation folder, or a
// link leading elsewhere, is skipped, with a line for `warn`. The names
// placed, or kept because this run placed them, join `run.placed`.
//
// First it removes what killed runs left in `install_dir` and the archive's
// folder, and checks that `install_dir` has room for the unpacked size. The
// staging folder goes on every way out. `stop` is asked on this thread only;
// once it says true the step ends with "Interrupted". Throws
// std::runtime_error with one line of text. Without `run`, as a run of its
// own that keeps what stands there.
void install_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                     const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn);
void install_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                     const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn,
                     run_placement& run);

// For a package whose archive already stands in place: installs it again
// where what it would place is missing from `install_dir`, or with
// `run.overwrite` differs there (see archive_in_place); nothing is unpacked
// when nothing is. As install_archive otherwise.
void reinstall_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                       const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn,
                       run_placement& run);

// What install_archive's unpacking leaves before the placing: files and
// links side by side in a staging folder inside the installation folder,
// in archive order.
struct staged_unpack {
    std::unique_ptr<staging_folder> staging;
    name_sequence files;  // their paths in staging->files(): "<folder>/<name>"
    // Names not unpacked because something stood under them in the installation folder.
    name_sequence found_in_place;
    // Whether the files replace what stands under their names.
    bool replace = false;
};

// The two halves of install_archive, without its sweep and space check:
// unpacking `archive` in a new staging folder of `install_dir` (the skipped
// entries told to `warn` in archive order once all is unpacked), then
// placing every file.
staged_unpack unpack_in_staging(const archive_source& archive, const std::filesystem::path& install_dir,
                                const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn,
                                const run_placement& run = {});
void place_staged(const staged_unpack& staged, const std::filesystem::path& install_dir,
                  const std::function<bool()>& stop);
void place_staged(const staged_unpack& staged, const std::filesystem::path& install_dir,
                  const std::function<bool()>& stop, run_placement& run);
// Whether every name `staged` left out because a file stood under it still
// has one: if not, placing `staged` would leave that name empty.
bool still_taken(const staged_unpack& staged, const std::filesystem::path& install_dir);

// What of `archive` stands in `install_dir` already.
struct archive_in_place {
    name_sequence names;     // every name installing it would place, in archive order
    name_sequence to_place;  // those that stand empty or, with run.overwrite, hold other bytes
    std::vector<std::string> kept;      // with run.overwrite, the warnings for what cannot be replaced
};
// Reads no entry's data but links' targets; with `run.overwrite` reads
// the files of its names whose sizes match (their CRC-32 compared), asking
// `stop` before every MiB: "Interrupted" once it says true. Nothing for
// an archive that cannot be read: installing it tells why.
std::optional<archive_in_place> compare_with_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& install_dir, const run_placement& run,
                                                     const std::function<bool()>& stop);
// Whether every name installing `archive` would place already has something
// standing under it in `install_dir`, so that installing it would place
// nothing. False for an archive that cannot be read.
bool holds_everything_of(const std::filesystem::path& archive, const std::filesystem::path& install_dir);

// Removes what killed runs left in `install_dir` and in the archive's folder.
void remove_abandoned_around(const std::filesystem::path& archive, const std::filesystem::path& install_dir);
