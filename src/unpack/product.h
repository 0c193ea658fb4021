#pragma once

#include "unpack/entry_names.h"
#include "unpack/archive_source.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Unpacks the ZIP `archive` into `destination` (created as needed) and
// returns the paths of the files written, in central-directory order, each
// joined as destination + "/" + entry name. Stored, deflated and bzip2
// entries are read, on a small pool of threads; every entry is checked
// against its CRC-32 and size, and no byte past its declared size is
// written. An entry whose path an earlier entry has, or where a file
// stands already, is checked and not written: the first keeps the path.
// `wanted`, asked for every other file entry in archive order before any
// entry is inflated, may say false to have it checked and not written.
// Throws std::runtime_error with a one-line message: of all the failures
// the first in archive order. Files already written stay on disk. Once
// `stop` says true (it is asked on the calling thread only) the extraction
// ends with "Interrupted".
std::vector<std::filesystem::path> product_unzip(std::filesystem::path archive, std::filesystem::path destination,
                                                 const std::function<bool()>& stop = {},
                                                 const std::function<bool(const std::string& entry_name)>& wanted = {});
// The same from `source`: an archive whose bytes may still be arriving.
std::vector<std::filesystem::path> product_unzip(const archive_source& source, std::filesystem::path destination,
                                                 const std::function<bool()>& stop,
                                                 const std::function<bool(const std::string& entry_name)>& wanted);

// The sum of the uncompressed sizes the central directory of `archive`
// declares for its files (folder entries left out), which is the most
// product_unzip writes; 0 for an archive without entries. Throws the errors
// product_unzip throws for an archive it cannot open.
uint64_t unpacked_size(std::filesystem::path archive);
uint64_t unpacked_size(const archive_source& source);
