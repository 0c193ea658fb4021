#pragma once

#include "unpack/archive_source.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// What the central directory says of one entry, and where its record stands,
// so that another reader of the same archive can go straight to it.
struct archive_entry {
    std::string name;
    uint64_t record_offset = 0;
    uint64_t number = 0;  // its place in the central directory, from 0
    uint64_t uncompressed_size = 0;
    uint32_t crc = 0;
    int method = 0;
    bool encrypted = false;
};

// One open ZIP archive, read through minizip by one thread at a time; each
// thread that inflates keeps a reader of its own. The file is read with
// pread through a read-ahead buffer, so going from entry to entry costs no
// seek and small reads no system call.
class zip_reader {
public:
    // Throws std::runtime_error "Unable to find file <archive>", "Unable to
    // open ZIP archive <archive>" or "Unable to retreive archive informations
    // from archive <archive>". An archive without entries opens with
    // entry_count() 0.
    explicit zip_reader(const std::filesystem::path& archive);
    explicit zip_reader(const archive_source& source);
    ~zip_reader();
    zip_reader(const zip_reader&) = delete;
    zip_reader& operator=(const zip_reader&) = delete;

    uint64_t entry_count() const;

    // The record after the one read last, starting with the first; names of
    // any length are read whole. Throws "Unable to go to next file" or
    // "Unable to retreive file informations from archive <archive>".
    archive_entry next_entry();

    // Opens `entry` (from any reader of this archive) for read(): bzip2 data
    // raw, since this minizip has no bzip2, everything else as minizip
    // inflates it. Throws "Unable to open file <name>" for an encrypted entry
    // or another method. An entry still open is closed first.
    void open_entry(const archive_entry& entry);
    // Up to `size` bytes of the open entry, 0 at its end; never more than its
    // declared size. Throws "Failed to read file <name>" on a read or inflate
    // error.
    size_t read(char* data, size_t size);
    // Closes the open entry; false when minizip read all of it (not raw) and
    // found its CRC-32 wrong.
    bool close_entry();

private:
    struct state;
    std::unique_ptr<state> m;
};
