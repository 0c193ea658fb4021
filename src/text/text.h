#pragma once

// Small text rules shared by every layer.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

// ASCII-only case folding through tolower() in the default locale; every
// other byte (including each byte of a multi-byte character) is unchanged.
std::string to_lower(const std::string& text);

// A whole unsigned decimal number: digits only, at least one, no sign or
// space, no overflow of 64 bits.
std::optional<uint64_t> parse_decimal(const std::string& text);

// "1.5 MiB": binary units, one decimal from KiB on.
std::string format_bytes(uint64_t bytes);

// The next line of `in` when it reads "<key> <value>" (the value may be
// empty): its value into `value`. False, and `value` unchanged, otherwise.
// The records velkin keeps on disk are lines of this form.
bool read_field(std::istream& in, const std::string& key, std::string& value);
