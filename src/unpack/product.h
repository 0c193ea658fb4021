#pragma once

#include "files/disk_space.h"
#include "text/name_store.h"
#include "unpack/archive_source.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Unpacks the ZIP `archive` into `destination` (created as needed) and
// returns the paths of the files written, in central-directory order, each
// joined as destination + "/" + entry name (read as unzip reads it: see
// read_entry_name). Stored, deflated, Deflate64 and bzip2 entries are read,
// on a small pool of threads; every entry is checked against its CRC-32 and
// size, and no byte past its declared size is written. Files get the permission bits
// the entry carries (see permission_bits), else a new file's. An entry
// whose path an earlier entry has, or where a file stands already, is
// checked and not written: the first keeps the path. `wanted`, asked for
// every other file entry in archive order before any entry is inflated, may
// say false to have it checked and not written. Throws std::runtime_error
// with a one-line message (messages name entries as shown_entry_name does;
// an entry of another method, or encrypted, fails with an explained_error
// that says so): of all the failures the first in archive order.
// Files already written stay on disk. Once `stop` says true (it is asked on
// the calling thread only) the extraction ends with "Interrupted".
std::vector<std::filesystem::path> product_unzip(std::filesystem::path archive, std::filesystem::path destination,
                                                 const std::function<bool()>& stop = {},
                                                 const std::function<bool(const std::string& entry_name)>& wanted = {});
// The same from `source`: an archive whose bytes may still be arriving.
std::vector<std::filesystem::path> product_unzip(const archive_source& source, std::filesystem::path destination,
                                                 const std::function<bool()>& stop,
                                                 const std::function<bool(const std::string& entry_name)>& wanted);

// One file or link entry as the flat unpacking meets it.
struct flat_entry {
    std::string name;        // its flattened name: the last component of its name as read
    std::string shown;       // how messages name it: its whole name as read, escaped (printable_name)
    uint64_t number = 0;     // its place in the central directory
    uint64_t size = 0;       // what the central directory declares of its data:
    uint32_t crc = 0;        // its uncompressed size and CRC-32
    bool link = false;       // a symbolic link, its data the target
};

// Why an entry the flat unpacking could make is not made.
enum class entry_skip_t {
    link_leads_away,  // a link whose target is not a sibling
    link_too_long,    // a link whose target is longer than any link holds (4,095 bytes)
    control_name,     // its own name is nothing but control characters, or dots and them (has_control_only_name)
};
struct skipped_entry {
    flat_entry entry;
    entry_skip_t why;
};

// What the flat unpacking made, in archive order.
struct flat_unpacked {
    // Of the files and links made; with folders per thread, their paths in
    // the folder: "<folder>/<name>".
    name_sequence names;
    std::vector<skipped_entry> skipped;  // entries it could make and does not
};

// Unpacks the files and links of `archive` side by side in the existing folder `folder`, each under its flattened
// name, as `unzip -j` does: no folder of the archive is made, so none can be too long or odd. Only the first entry
// of a flattened name can be made (as `unzip -n -j` keeps it), or with `last_wins` the last (as `unzip -o -j`
// leaves it); `wanted`, asked for every file and link entry in archive order as the central directory is read,
// before any entry is read, may say false to have it checked and not made. An entry is read as soon as its bytes
// are in (see run_plan). A link entry (see is_symbolic_link) becomes a symbolic link when its target (at most
// 4,095 bytes) names a sibling, and is left out otherwise (its data still checked: a broken one fails as a
// file's), as is an entry whose own name is nothing but control characters. The checks and failures are
// product_unzip's, with `landing` standing for `folder` in messages: a file that cannot be made fails with
// explained_error "Unable to open destination file <landing>/<name>" and the system's words for why. With
// `folder_per_thread` each unpacking thread makes its entries in small folders of its own inside `folder` (named by
// number), so that no thread waits on another's lock of one folder.
flat_unpacked unpack_flat(const archive_source& archive, const std::filesystem::path& folder,
                          const std::filesystem::path& landing, const std::function<bool()>& stop,
                          const std::function<bool(const flat_entry& entry)>& wanted, bool last_wins = false,
                          bool folder_per_thread = false);

// The entries unpack_flat would make from `archive` in an empty folder, in
// archive order, each told to `visit`, for the entries `wanted` lets
// through (it is asked as unpack_flat asks it): without reading any entry's
// data but the targets of links, and their shown names left empty. Throws
// what unpack_flat throws for an archive whose central directory, or a link
// entry, it cannot read (what was told before stands); "Interrupted" once
// `stop` says true.
void flat_entries(const archive_source& archive, const std::function<bool(const flat_entry& entry)>& wanted,
                  const std::function<void(const flat_entry& entry)>& visit, const std::function<bool()>& stop = {},
                  bool last_wins = false);

// The sum of the uncompressed sizes the central directory of `archive`
// declares for its files (folder entries left out), which is the most
// product_unzip writes, each rounded up to whole blocks of `block` bytes
// (see whole_blocks): the room they take on a file system of that block
// size. 0 for an archive without entries. Throws the errors product_unzip
// throws for an archive it cannot open.
// unpacked_need gives that size, and the files it is spread over (one inode each).
space_need unpacked_need(const archive_source& source, uint64_t block);
inline uint64_t unpacked_size(const archive_source& source, uint64_t block = 1)
{
    return unpacked_need(source, block).bytes;
}
