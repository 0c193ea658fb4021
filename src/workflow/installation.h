#pragma once

#include "files/staging.h"
#include "unpack/archive_source.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Unpacks `archive` flat in a staging folder inside `install_dir` and places
// each file it holds directly in `install_dir` (folders flattened, as
// `unzip -j` does) by a link, so no byte is written twice and no file
// stands there half written. A file already there is kept, and of two
// entries with one name the first in the archive is placed. A link entry is
// placed as a symbolic link only when its target is a sibling. An entry
// named like one of velkin's own files in the installation folder, or a
// link leading elsewhere, is skipped, with a line for `warn`.
//
// First it removes what killed runs left in `install_dir` and the archive's
// folder, and checks that `install_dir` has room for the unpacked size. The
// staging folder goes on every way out. `stop` is asked on this thread only;
// once it says true the step ends with "Interrupted". Throws
// std::runtime_error with one line of text.
void install_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                     const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn);

// What install_archive's unpacking leaves before the placing: files and
// links side by side in a staging folder inside the installation folder,
// in archive order.
struct staged_unpack {
    std::unique_ptr<staging_folder> staging;
    std::vector<std::filesystem::path> files;
    // Names not unpacked because a file stood under them in the installation folder.
    std::vector<std::string> found_in_place;
};

// The two halves of install_archive, without its sweep and space check:
// unpacking `archive` in a new staging folder of `install_dir` (the skipped
// entries told to `warn` in archive order once all is unpacked), then
// placing every file.
staged_unpack unpack_in_staging(const archive_source& archive, const std::filesystem::path& install_dir,
                                const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn);
void place_staged(const staged_unpack& staged, const std::filesystem::path& install_dir,
                  const std::function<bool()>& stop);
// Whether every name `staged` left out because a file stood under it still
// has one: if not, placing `staged` would leave that name empty.
bool still_taken(const staged_unpack& staged, const std::filesystem::path& install_dir);

// Whether every name installing `archive` would place already has something
// standing under it in `install_dir`, so that installing it would place
// nothing; reads no entry's data but links' targets. False for an archive
// that cannot be read: installing it tells why.
bool holds_everything_of(const std::filesystem::path& archive, const std::filesystem::path& install_dir);

// Removes what killed runs left in `install_dir` and in the archive's folder.
void remove_abandoned_around(const std::filesystem::path& archive, const std::filesystem::path& install_dir);
