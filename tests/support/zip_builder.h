#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// ZIP fixtures written with minizip's own writer. Entries can be stored,
// deflated, bzip2-compressed, or carry arbitrary raw data and headers for
// hostile and broken archives.
enum class zip_method_t { stored, deflated, bzip2, raw };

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
