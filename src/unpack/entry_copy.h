#pragma once

#include "unpack/zip_reader.h"

#include <functional>
#include <string>
#include <vector>

// The buffers one inflating thread reuses from entry to entry.
struct entry_buffers {
    std::vector<char> output;
    std::vector<char> input;  // bzip2 data on its way to the decoder
};

// Copies `entry`, opened in `reader`, into the file `fd` in writes of whole
// buffers (256 KiB), or, with `fd` -1, only checks it. Throws
// std::runtime_error "Failed to read file <entry>" when its data is broken,
// longer or shorter than declared, or fails its CRC-32 (nothing past the
// declared size is ever written); "Failed to write file <target>" when a
// write fails; "Interrupted" once `abandoned` says true, which it is asked
// at every buffer.
void copy_entry(zip_reader& reader, const archive_entry& entry, int fd, const std::string& target,
                entry_buffers& buffers, const std::function<bool()>& abandoned);
