#pragma once

#include "unpack/archive_file.h"
#include "unpack/archive_source.h"
#include "unpack/zip_format.h"

#include <cstdint>
#include <optional>

// One open ZIP archive, read through its central directory by one thread at
// a time; each thread that inflates keeps a reader of its own. Opening it
// reads only the end of the file (the end records, at most the last 65,557
// bytes and the ZIP64 records before them), so that an archive whose bytes
// are still arriving can be read as soon as its tail has landed.
class zip_reader {
public:
    // Throws std::runtime_error "Unable to find file <archive>", "Unable to
    // open ZIP archive <archive>" (no end record, or one that does not fit
    // the file) or "Unable to retreive archive informations from archive
    // <archive>" (a ZIP64 end record that cannot be read). An archive without
    // entries opens with entry_count() 0.
    explicit zip_reader(const archive_source& source);

    uint64_t entry_count() const { return m_entries; }
    // Where the central directory starts in the file.
    uint64_t directory_start() const { return m_directory_start; }

    // The central record after the one read last, starting with the first,
    // its local header offset counted from the start of the file (bytes
    // before the archive's own included). Throws "Unable to retreive file
    // informations from archive <archive>" for a first record that cannot be
    // read, "Unable to go to next file" for a later one.
    archive_entry next_entry();
    // Where the central record next_entry() reads next stands in the file.
    uint64_t next_record_at() const { return m_next_record; }

    archive_file& file() { return m_file; }

private:
    // The end records: the central directory's place and entry count.
    void read_end_records();

    archive_file m_file;
    std::string m_archive;  // the path, for messages
    uint64_t m_entries = 0;
    uint64_t m_directory_start = 0;
    uint64_t m_prepended = 0;
    uint64_t m_records_read = 0;
    uint64_t m_next_record = 0;
};

// Where the data of `entry` (listed by a reader of the archive open as
// `file`) start in the file, from its local header. Throws
// std::runtime_error "Unable to open file <name>" when that is not one.
uint64_t entry_data_start(archive_file& file, const archive_entry& entry);
// The same from the local header at `local_header_offset`; nothing when
// that is not one.
std::optional<uint64_t> local_data_start(archive_file& file, uint64_t local_header_offset);
