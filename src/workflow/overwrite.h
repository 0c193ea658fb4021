#pragma once

// How the files of the packages of one run meet what stands under their
// names in the installation folder. By default a file already there is
// kept. With overwrite, a package's file replaces the file or link standing
// under its name (the link itself, never its target), each by one rename:
// a folder there is kept, with a warning. Either way, among the packages of
// one run the first to place a name keeps it, and no file takes the name of
// an archive of the run's packages.

#include "files/file_descriptor.h"
#include "text/name_store.h"
#include "unpack/product.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

struct run_placement {
    bool overwrite = false;
    // The names this run has placed, or found holding its packages' files.
    name_set placed;
    // The names of the run's packages, whose archives land under them: no
    // file of the run ever replaces one, whichever package comes first.
    std::unordered_set<std::string> packages;
    // When set, only these names may be placed (a package already in place
    // whose files differ from its archive's where these stand).
    std::optional<std::unordered_set<std::string>> only;
};

// What stands under a name; nothing also when that cannot be looked at.
enum class standing_t { nothing, file, link, folder, other };
standing_t standing_at(const std::filesystem::path& path);
// The same for `name` in `folder`, held open: no look walks its path again.
standing_t standing_at(const folder_handle& folder, const std::string& name);

enum class placing_t {
    place,        // made, replacing what stands there
    keep,         // left as it stands
    keep_folder,  // left as it stands, and said so: the user asked to replace it
    keep_special, // a FIFO, a socket or a device: the same
    keep_package, // the name of a package of the run, its archive's: the same
};

// What becomes of a package's file of `name` where `standing` stands,
// velkin's own names left aside.
placing_t placing_of(const run_placement& run, const std::string& name, standing_t standing);

// The warning for a name kept at `path` by keep_folder, keep_special or
// keep_package; nothing for the other placings, which say nothing.
std::optional<std::string> kept_line(placing_t placing, const std::filesystem::path& path);

// Whether what stands at `path` already is `entry`: a regular file of its
// size and CRC-32, or for a link entry a link whose target is its data.
// Reads the file, asking `stop` before every MiB: "Interrupted" once it
// says true. False for what cannot be read.
bool holds_entry(const std::filesystem::path& path, const flat_entry& entry, const std::function<bool()>& stop);

// The CRC-32 (as ZIP and gzip have it) of what the open file `fd` holds
// from its offset on; nothing when it cannot be read. `stop` as above.
std::optional<uint32_t> descriptor_crc32(int fd, const std::function<bool()>& stop);
