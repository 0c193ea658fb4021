#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Deflate64 streams (ZIP method 9) written for the tests, with what makes
// Deflate64 differ from deflate: matches longer than 258 bytes (length code
// 285, base 3 and 16 extra bits) and distances past 32 KiB (codes 30 and 31).
enum class d64_block_t { stored, fixed, dynamic };

// A literal (length 0), or a match of `length` (3 to 65,538) bytes
// `distance` (1 to 65,536) back.
struct d64_symbol {
    uint32_t length = 0;
    uint32_t distance = 0;
    uint8_t literal = 0;
};

d64_symbol d64_literal(char byte);
d64_symbol d64_match(uint32_t length, uint32_t distance);

// A stream written block by block, bit by bit, for streams right and wrong.
class deflate64_writer {
public:
    // A fixed or dynamic Huffman block of `symbols`, its end-of-block code
    // added.
    void block(d64_block_t kind, const std::vector<d64_symbol>& symbols, bool last);
    // A stored block of at most 65,535 bytes.
    void stored(const std::string& bytes, bool last);
    // `count` raw bits, the first lowest, for streams broken on purpose.
    void bits(uint32_t value, unsigned count);
    // A Huffman code of `length` bits, its first bit first.
    void code(uint32_t code, unsigned length);
    // The stream, its last byte filled up with zeros.
    std::string finish();

private:

    std::string m_bytes;
    uint64_t m_pending = 0;
    unsigned m_pending_count = 0;
};

// What deflate64_compress wrote: its matches past deflate's reach.
struct d64_written {
    std::string stream;
    size_t long_matches = 0;  // longer than 258 bytes: length code 285
    size_t far_matches = 0;   // further back than 32 KiB: distance code 30 or 31
    size_t blocks = 0;
};

// `data` compressed by LZ77 over a 64 KiB window (greedy, matches of up to
// 65,538 bytes), in blocks of `block_size` bytes of input each, of the
// kinds taken in turn from `kinds`.
d64_written deflate64_compress(const std::string& data, const std::vector<d64_block_t>& kinds,
                               size_t block_size = size_t{1} << 20);
