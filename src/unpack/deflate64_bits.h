#pragma once

// The bit and byte steps of the Deflate64 decoder's inner loop (deflate64),
// inlined there.

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit reader gathers little-endian words");

constexpr uint64_t low_bits(unsigned n)
{
    return (uint64_t{1} << n) - 1;
}

// Whole bytes of the 8 at `in` into `bits` (holding `count`, fewer than
// 56), up to at least 56.
inline void gather_word(uint64_t& bits, unsigned& count, const uint8_t*& in)
{
    uint64_t word = 0;
    std::memcpy(&word, in, sizeof word);
    const unsigned bytes = (63 - count) >> 3;
    bits = (bits | word << count) & low_bits(count + bytes * 8);
    in += bytes;
    count += bytes * 8;
}

// A match's bytes, `distance` back from `out`, where at least `length` and
// 7 more bytes are free (word copies run past the match's end).
inline void copy_match(uint8_t* out, size_t distance, size_t length)
{
    const uint8_t* from = out - distance;
    if (distance >= 8) {
        uint8_t* const stop = out + length;
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < stop);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        for (size_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}
