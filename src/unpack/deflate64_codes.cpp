/*
 * Turns lists of code lengths into the lookup tables that the decoder indexes with the next bits
 * of the stream. A symbol function gives each entry its meaning, and build() works out the
 * canonical codes and adds the bits each takes. For a dynamic block, read_dynamic_codes builds the
 * code length table first, then reads through it the lengths for the other two. Each build starts
 * the root table afresh, so the same tables serve block after block.
 */
#include "unpack/deflate64_codes.h"

#include <algorithm>
#include <array>

namespace {

// Sizes the per-root-index arrays in build(); a table with a larger root would index past their
// ends.
constexpr unsigned largest_root = 10;

// Deflate's, but for code 285 (3 with 16 extra bits) and distances 30 and 31.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint16_t distance_base[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                        49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t distance_extra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

}  // namespace

uint32_t litlen_symbol(unsigned symbol)
{
    if (symbol < 256)
        return table_entry(literal_kind, 0, symbol);
    if (symbol == 256)
        return table_entry(end_kind, 0, 0);
    if (symbol < 286)
        return table_entry(base_kind, length_extra[symbol - 257], length_base[symbol - 257]);
    return table_entry(invalid_kind, 0, 0);  // 286 and 287 shape the code, never stand in data
}

uint32_t distance_symbol(unsigned symbol)
{
    // Nothing is checked here: `symbol` must be below 32, which holds while no caller builds from
    // more than distance_symbols lengths.
    return table_entry(base_kind, distance_extra[symbol], distance_base[symbol]);
}

uint32_t length_code_symbol(unsigned symbol)
{
    return table_entry(literal_kind, 0, symbol);
}

// Each subtable has at least one symbol behind it, so one of the largest size per symbol is always
// enough. With a root of 10 and 288 symbols that is 1024 + 288 * 32 = 10,240 entries, whose
// indexes fit an entry's 16-bit value.
code_table::code_table(unsigned root_bits, unsigned symbols)
    : root(root_bits), entries((size_t{1} << root_bits) + symbols * (size_t{1} << (longest_code - root_bits)))
{
}

bool code_table::build(const uint8_t* lengths, unsigned count, uint32_t (*symbol)(unsigned), bool sparse)
{
    std::array<unsigned, code_length_count> per_length{};
    for (unsigned s = 0; s < count; ++s)
        ++per_length[lengths[s]];
    const size_t root_size = size_t{1} << root;
    // Root indexes that no code reaches must read as invalid, not as a leftover of the previous
    // block. Subtables need no clearing, as a complete code fills them entirely.
    std::fill(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(root_size), table_entry(invalid_kind, 0, 0));
    unsigned longest = longest_code;
    while (longest > 0 && per_length[longest] == 0)
        --longest;
    if (longest == 0)
        return sparse;
    // `left` is the number of codes still free at each length. Lengths 1, 2, 2 give 2 - 1 = 1,
    // then 2 - 2 = 0: complete. Below zero, more codes are asked for than exist.
    int left = 1;
    for (unsigned length = 1; length <= longest_code; ++length) {
        left = 2 * left - static_cast<int>(per_length[length]);
        if (left < 0)
            return false;
    }
    if (left > 0 && !(sparse && longest == 1))
        return false;
    // Codes are sent first bit first: the tables are indexed by them reversed.
    std::array<unsigned, code_length_count> next{};
    // Symbols without a code must not shift the first code of length 1.
    per_length[0] = 0;
    // The first code of each length follows the last of the length before, with a bit appended:
    // lengths 1, 2, 2 give the codes 0, 10 and 11.
    for (unsigned length = 1, code = 0; length <= longest_code; ++length) {
        code = (code + per_length[length - 1]) << 1;
        next[length] = code;
    }
    std::array<uint16_t, litlen_symbols> reversed{};
    std::array<uint8_t, size_t{1} << largest_root> deepest{};  // of the codes behind each root index
    for (unsigned s = 0; s < count; ++s) {
        if (lengths[s] == 0)
            continue;
        unsigned code = next[lengths[s]]++, flipped = 0;
        for (unsigned i = 0; i < lengths[s]; ++i, code >>= 1)
            flipped = (flipped << 1) | (code & 1);
        reversed[s] = static_cast<uint16_t>(flipped);
        if (lengths[s] > root)
            deepest[flipped & (root_size - 1)] = std::max(deepest[flipped & (root_size - 1)], lengths[s]);
    }
    std::array<uint32_t, size_t{1} << largest_root> start{};
    size_t used = root_size;
    // A subtable is as wide as its longest code needs, so all widths must be known before any
    // subtable is placed.
    for (size_t index = 0; index < root_size; ++index) {
        if (deepest[index] == 0)
            continue;
        const unsigned sub_bits = deepest[index] - root;
        start[index] = static_cast<uint32_t>(used);
        entries[index] = table_entry(link_kind, sub_bits, static_cast<uint32_t>(used), root);
        used += size_t{1} << sub_bits;
    }
    for (unsigned s = 0; s < count; ++s) {
        const unsigned length = lengths[s];
        if (length == 0)
            continue;
        const uint32_t entry = symbol(s);
        if (length <= root) {
            // The bits above a short code belong to whatever follows it, so the entry is repeated
            // for each of their values: a 3-bit code fills every eighth index.
            for (size_t i = reversed[s]; i < root_size; i += size_t{1} << length)
                entries[i] = entry | length;
            continue;
        }
        const size_t index = reversed[s] & (root_size - 1);
        const size_t sub_size = size_t{1} << (deepest[index] - root);
        // The link entry already accounts for the root bits, so only the rest are counted here.
        // With a root of 10, a 12-bit code in a 3-bit subtable counts 2 bits and fills 2 of its 8
        // entries.
        for (size_t i = reversed[s] >> root; i < sub_size; i += size_t{1} << (length - root))
            entries[start[index] + i] = entry | (length - root);
    }
    return true;
}

void build_fixed_codes(code_table& literals, code_table& distances)
{
    std::array<uint8_t, litlen_symbols> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    std::array<uint8_t, distance_symbols> five{};
    five.fill(5);
    // Both codes are complete, so the results need no look; the literal code is so only with
    // symbols 286 and 287 counted in.
    literals.build(lengths.data(), litlen_symbols, litlen_symbol, false);
    distances.build(five.data(), distance_symbols, distance_symbol, false);
}

bool read_dynamic_codes(const std::function<uint32_t(unsigned n)>& take,
                        const std::function<uint32_t(const code_table& table)>& next_entry, code_table& length_codes,
                        code_table& literals, code_table& distances)
{
    // The order in which the code length code's lengths come.
    static constexpr uint8_t order[length_code_symbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned literal_count = take(5) + 257, distance_count = take(5) + 1, given = take(4) + 4;
    if (literal_count > 286)
        return false;
    std::array<uint8_t, length_code_symbols> code_lengths{};
    for (unsigned i = 0; i < given; ++i)
        code_lengths[order[i]] = static_cast<uint8_t>(take(3));
    // Only a complete code passes, so whatever bits come next lead to a symbol, and the loop below
    // can use the value without checking the entry's kind.
    if (!length_codes.build(code_lengths.data(), length_code_symbols, length_code_symbol, false))
        return false;
    const unsigned total = literal_count + distance_count;
    std::array<uint8_t, litlen_symbols + distance_symbols> lengths{};
    // Both codes' lengths form one sequence, so a repeat may run from the literal lengths into the
    // distance lengths.
    for (unsigned i = 0; i < total;) {
        const uint32_t symbol = value_of(next_entry(length_codes));
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        if (symbol == 16 && i == 0)
            return false;
        const uint8_t value = symbol == 16 ? lengths[i - 1] : 0;
        const unsigned repeat = symbol == 16 ? 3 + take(2) : symbol == 17 ? 3 + take(3) : 11 + take(7);
        if (repeat > total - i)
            return false;
        std::fill_n(lengths.begin() + i, repeat, value);
        i += repeat;
    }
    // Without a code for symbol 256 the block could never end.
    return lengths[256] != 0 && literals.build(lengths.data(), literal_count, litlen_symbol, true) &&
           distances.build(lengths.data() + literal_count, distance_count, distance_symbol, true);
}
