#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Deflate64's codes: what each symbol means, and canonical Huffman codes as
// lookup tables for the decoder (deflate64).

constexpr unsigned longest_code = 15;  // bits
constexpr size_t code_length_count = longest_code + 1;  // lengths 0 to 15
constexpr unsigned litlen_symbols = 288, distance_symbols = 32, length_code_symbols = 19;

// A table entry: the bits its code takes (bits 0-4), its kind (5-7), the
// extra bits after the code or a subtable's index bits (8-15), and its value
// (16-31): a literal or code length, a base, or where a subtable starts.
enum entry_kind : uint32_t { literal_kind, base_kind, end_kind, link_kind, invalid_kind };

constexpr uint32_t table_entry(uint32_t kind, uint32_t extra, uint32_t value, uint32_t bits = 0)
{
    return bits | kind << 5 | extra << 8 | value << 16;
}
constexpr uint32_t bits_of(uint32_t entry)
{
    return entry & 31;
}
constexpr uint32_t kind_of(uint32_t entry)
{
    return (entry >> 5) & 7;
}
constexpr uint32_t extra_of(uint32_t entry)
{
    return (entry >> 8) & 0xff;
}
constexpr uint32_t value_of(uint32_t entry)
{
    return entry >> 16;
}

// What a symbol means, as a table entry without its code's bits: of the
// literal/length code (a literal, the end of the block, or a length's base
// and extra bits; 286 and 287 none), of the distance code, and of the code
// that gives a dynamic block's code lengths (the symbol itself).
uint32_t litlen_symbol(unsigned symbol);
uint32_t distance_symbol(unsigned symbol);
uint32_t length_code_symbol(unsigned symbol);

// A canonical Huffman code as lookup tables: a root table indexed by the
// next `root` bits of the stream (at most 10), and subtables behind it for
// longer codes; room for the largest such tables is made once.
struct code_table {
    code_table(unsigned root_bits, unsigned symbols);

    // The code of `lengths` (one a symbol, at most `symbols` of them, 0 for
    // none). False when it is over-full, or incomplete beyond what deflate
    // allows where `sparse`: no code at all, or a single one-bit code.
    bool build(const uint8_t* lengths, unsigned count, uint32_t (*symbol)(unsigned), bool sparse);

    unsigned root;
    std::vector<uint32_t> entries;
};

// Deflate's fixed codes, which a Deflate64 stream reads with all 32 distances.
void build_fixed_codes(code_table& literals, code_table& distances);

// A dynamic block's codes, read after its first three bits: its counts, its
// code length code (into `length_codes`) and the code lengths, with `take`
// (the next n bits) and `next_entry` (the entry of the next code of a
// table), built into `literals` and `distances`. False when they break
// deflate's rules; what the two functions throw goes through.
bool read_dynamic_codes(const std::function<uint32_t(unsigned n)>& take,
                        const std::function<uint32_t(const code_table& table)>& next_entry, code_table& length_codes,
                        code_table& literals, code_table& distances);
