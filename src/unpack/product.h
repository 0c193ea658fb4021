#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// True when `name`, joined beneath a directory, stays inside it: it is not
// absolute and no component of it is "..".
bool is_contained_relative_name(const std::string& name);

// Unpacks the ZIP `archive` into `destination` (created as needed) and
// returns the paths of the files written, in central-directory order, each
// joined as destination + "/" + entry name. Stored, deflated and bzip2
// entries are read; every entry is checked against its CRC-32 and size, and
// no byte past its declared size is written. Output files are opened in
// append mode. Throws std::runtime_error with a one-line message; files
// already written stay on disk. `stop` is asked between every few buffers
// of output; once it says true the extraction ends with "Interrupted".
std::vector<std::filesystem::path> product_unzip(std::filesystem::path archive,
                                                 std::filesystem::path destination,
                                                 const std::function<bool()>& stop = {});

// The sum of the uncompressed sizes the central directory of `archive`
// declares for its files (folder entries left out), which is the most
// product_unzip writes; 0 for an archive without entries. Throws the errors
// product_unzip throws for an archive it cannot open.
uint64_t unpacked_size(std::filesystem::path archive);
