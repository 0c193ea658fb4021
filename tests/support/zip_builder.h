#pragma once

#include "support/deflate64_writer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// ZIP fixtures, laid out by build_zip below. Entries can be stored,
// deflated, bzip2-compressed, Deflate64-compressed (in dynamic blocks), or
// carry arbitrary raw data and headers for hostile and broken archives.
enum class zip_method_t { stored, deflated, bzip2, deflate64, raw };

struct zip_entry {
    std::string name;
    std::string data;                                    // the uncompressed content
    zip_method_t method = zip_method_t::deflated;
    // For raw entries: the bytes stored as they are, and the header fields.
    std::string raw_data;
    int raw_method = 0;
    uint32_t raw_crc = 0;
    uint64_t raw_uncompressed_size = 0;
    int flag = 0;  // general purpose bits, e.g. 1 for "encrypted"
};

void write_zip(const std::filesystem::path& path, const std::vector<zip_entry>& entries);

// A raw entry that claims `method` over `raw` bytes, with the CRC and size
// of `content` (so a decoder producing `content` passes every check).
zip_entry raw_entry(std::string name, int method, std::string raw, const std::string& content, int flag = 0);

std::string bzip2_compress(const std::string& data);
std::string deflate_raw(const std::string& data);
uint32_t crc32_of(const std::string& data);

// An archive laid out byte by byte, for what no writer at hand makes: the
// system an entry was made on and its attributes, entries over one local
// record, ZIP64 records, an archive comment, bytes before the archive.
struct raw_zip_entry {
    std::string name;
    std::string stored;  // the data as stored
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0;  // uncompressed
    uint16_t version_made_by = 20;  // FAT, as most writers on Windows have it
    uint32_t external_attributes = 0;
    uint16_t flags = 0;
    int local_of = -1;  // when set, no local record of its own: that of entry local_of
    std::string descriptor;  // after the data: a data descriptor (with flag 8)
    std::string extra;  // the central record's extra fields, after its ZIP64 field
};

struct raw_zip {
    std::vector<raw_zip_entry> entries;
    std::string comment;
    bool zip64 = false;   // sizes and offsets in ZIP64 fields, and the ZIP64 end records
    std::string prefix;  // before the archive, its offsets left as they are
};

std::string build_zip(const raw_zip& zip);

// Hosts for "version made by" (the high byte), and a Unix mode for the
// external attributes.
constexpr uint16_t made_on_fat = 0x0014, made_on_unix = 0x0314, made_on_ntfs = 0x0b14;
constexpr uint32_t unix_attributes(uint32_t mode)
{
    return mode << 16;
}
// Info-ZIP's Unicode Path extra field giving `unicode` for an entry whose
// stored name is `written_for`.
std::string unicode_path_field(const std::string& written_for, const std::string& unicode, uint8_t version = 1);

raw_zip_entry stored_entry(std::string name, const std::string& content, uint16_t version_made_by = made_on_fat,
                           uint32_t external_attributes = 0);
raw_zip_entry deflated_entry(std::string name, const std::string& content, uint16_t version_made_by = made_on_fat,
                             uint32_t external_attributes = 0);
// A Deflate64 entry (method 9) of `content`, in blocks of `block_size`
// bytes of it, of the kinds taken in turn from `kinds`.
raw_zip_entry deflate64_entry(std::string name, const std::string& content,
                              const std::vector<d64_block_t>& kinds = {d64_block_t::dynamic},
                              size_t block_size = size_t{1} << 20, uint16_t version_made_by = made_on_unix,
                              uint32_t external_attributes = unix_attributes(0100644));
