#pragma once

#include "unpack/zip_format.h"

#include <cstdint>
#include <string>

// The compression methods velkin reads.
constexpr uint16_t method_stored = 0;
constexpr uint16_t method_deflated = 8;
constexpr uint16_t method_deflate64 = 9;
constexpr uint16_t method_bzip2 = 12;

// Whether entries of this method and flags can be read: stored, deflated,
// Deflate64 or bzip2, not encrypted.
bool is_readable_entry(const archive_entry& entry);

// The common name of a ZIP compression method ("zstd", "LZMA"); empty for
// one without.
std::string method_name(uint16_t method);

// Why `entry`, called `shown` in messages, is not read: that it is
// encrypted (flag bit 0, or method 99, AES), or compressed with a method
// velkin does not read; empty when it is read.
std::string unreadable_reason(const archive_entry& entry, const std::string& shown);
