#pragma once

// The records of a ZIP archive, read from bytes: the end records, the
// central directory's records and the local headers. Nothing here reads a
// file; each function takes the bytes of one record and says what it holds,
// or nothing when they are not such a record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The end record and the comment that may follow it: the search for the
// record covers this many bytes at the end of the file.
constexpr size_t end_record_size = 22;
constexpr size_t end_search_size = end_record_size + 65535;
constexpr size_t zip64_locator_size = 20;
constexpr size_t zip64_end_record_size = 56;
constexpr size_t central_record_fixed_size = 46;
constexpr size_t local_header_fixed_size = 30;

// What an end record says of the central directory.
struct directory_end {
    uint64_t entries = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // as stated: counted from the start of the archive's own bytes
    bool zip64_needed = false;  // a field holds its "see the ZIP64 record" value
};

// Where the end record starts in `tail`, the last bytes of the file (at most
// end_search_size of them): its signature nearest the end from which a whole
// record fits in `tail`.
std::optional<size_t> find_end_record(std::string_view tail);
// The end record at the start of `bytes`; nothing when it is not one, or
// tells of an archive split over several disks.
std::optional<directory_end> parse_end_record(std::string_view bytes);
// The ZIP64 locator (the 20 bytes before the end record): where it says the
// ZIP64 end record starts, as stated; nothing when these bytes are no locator.
std::optional<uint64_t> parse_zip64_locator(std::string_view bytes);
// The ZIP64 end record at the start of `bytes`.
std::optional<directory_end> parse_zip64_end_record(std::string_view bytes);
// Bytes that stand before the archive's own (a prepended stub): the central
// directory is found to end at `directory_end_position` in the file, where
// `end` says it ends; nothing when it says the directory ends further on.
std::optional<uint64_t> prepended_bytes(const directory_end& end, uint64_t directory_end_position);

// What the central directory says of one entry.
struct archive_entry {
    std::string name;  // the stored bytes, up to a NUL if any
    uint64_t number = 0;  // its place in the central directory, from 0
    uint16_t version_made_by = 0;  // the host system in the high byte
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t local_header_offset = 0;  // as stated
    uint32_t external_attributes = 0;
    // Info-ZIP's Unicode Path field: the name in UTF-8, kept only when the
    // field is of version 1, was written for this very name (the CRC-32 of
    // the stored name) and the name is not flagged UTF-8 already.
    std::string unicode_name;

    bool encrypted() const { return (flags & 1) != 0; }
};

// The whole length of the central record whose fixed part starts `bytes`
// (at least central_record_fixed_size of them); nothing without its signature.
std::optional<size_t> central_record_length(std::string_view bytes);
// The central record that `bytes` holds whole; nothing when its signature
// is wrong, it is cut short, or it lacks a ZIP64 field it says it has.
std::optional<archive_entry> parse_central_record(std::string_view bytes);
// How far past the start of the local header that starts `bytes` (at least
// local_header_fixed_size of them) the entry's data begins; nothing without
// its signature.
std::optional<uint64_t> local_data_offset(std::string_view bytes);
