#pragma once

#include "unpack/archive_file.h"
#include "unpack/zip_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Where one entry's bytes go: the file open at `fd`, or with `fd` -1
// nowhere (the entry is only checked); with `kept`, into that string too.
struct entry_sink {
    int fd = -1;
    std::string target;  // the file as messages name it
    std::string* kept = nullptr;
};

// Thrown for an entry's data that are broken, cut short, longer or shorter
// than declared, or fail their CRC-32: "Failed to read file <entry>".
class broken_entry_data : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one unpacking thread reuses from entry to entry: its output buffer
// and its decoders' states.
class entry_decoder {
public:
    entry_decoder();
    ~entry_decoder();
    entry_decoder(const entry_decoder&) = delete;
    entry_decoder& operator=(const entry_decoder&) = delete;

    // Decodes the readable `entry` (see is_readable_entry), whose data
    // start at `data_start` in `archive`, into `sink` in writes of whole
    // buffers (256 KiB); its data are read through the archive's read-ahead,
    // so memory stays the same whatever the entry's size. Throws
    // broken_entry_data "Failed to read file <entry>" (named as
    // shown_entry_name names it) when its data are broken, cut short, longer
    // or shorter than declared, or fail its CRC-32 (nothing past the declared
    // size is ever written); the explained_error "Failed to write file <target>" when a
    // write fails, the system's words for why on its second line; "Interrupted" once `abandoned` says true, which it is asked at
    // every buffer.
    void decode(archive_file& archive, const archive_entry& entry, uint64_t data_start, const entry_sink& sink,
                const std::function<bool()>& abandoned);

private:
    struct state;
    std::unique_ptr<state> m;
};
