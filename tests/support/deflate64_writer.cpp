/*
 * Encodes literals and matches as Deflate64 blocks. A block is written in two passes over its
 * symbols: the first counts how often each code occurs, the second emits the codes, with the code
 * tables chosen or built in between. Everything goes through bits(), which gathers bits lowest
 * first and moves full bytes to the output, so blocks follow each other without alignment unless
 * they are stored. Callers write the blocks in stream order, mark the final one as last and then
 * call finish().
 */
#include "support/deflate64_writer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace {

// The ranges of the length and distance codes, by the rule that makes
// them (and not from a decoder's tables): four codes to each number of
// extra bits past the first eight lengths, two past the first four
// distances; Deflate64's code 285 is 3 with 16 extra bits.
struct code_range {
    uint32_t base;
    unsigned extra;
};

std::array<code_range, 29> length_ranges()
{
    std::array<code_range, 29> ranges{};
    uint32_t base = 3;
    for (unsigned i = 0; i < 28; ++i) {
        // Index 8, the first with an extra bit, has base 11 and covers 11 and 12; index 27 has
        // base 227 and 5 extra bits, so it ends at 258.
        const unsigned extra = i < 8 ? 0 : (i - 4) / 4;
        ranges[i] = {base, extra};
        base += 1u << extra;
    }
    ranges[28] = {3, 16};
    return ranges;
}

std::array<code_range, 32> distance_ranges()
{
    std::array<code_range, 32> ranges{};
    uint32_t base = 1;
    for (unsigned i = 0; i < 32; ++i) {
        // Index 30 gets 14 extra bits and base 32,769, and index 31 starts at 49,153 and ends at
        // 65,536.
        const unsigned extra = i < 4 ? 0 : i / 2 - 1;
        ranges[i] = {base, extra};
        base += 1u << extra;
    }
    return ranges;
}

const std::array<code_range, 29> length_code_ranges = length_ranges();
const std::array<code_range, 32> distance_code_ranges = distance_ranges();
// The order in which a dynamic header lists the lengths of the run-length codes. Lengths that are
// seldom used stand last, so that trailing zeros can be left out.
constexpr unsigned length_code_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A symbol of some code with the extra bits that follow it.
struct coded {
    unsigned symbol;
    uint32_t extra;
    unsigned extra_bits;
};

coded length_code(uint32_t length)
{
    if (length < 3 || length > 65538)
        throw std::invalid_argument("a Deflate64 match is 3 to 65,538 bytes long");
    // Length 300 becomes code 285 with 297 in 16 extra bits. Length 258 still fits code 284, as
    // 227 + 31, since code 285 has another meaning here than in plain deflate.
    if (length > 258)
        return {285, length - 3, 16};
    unsigned i = 27;
    while (length_code_ranges[i].base > length)
        --i;
    return {257 + i, length - length_code_ranges[i].base, length_code_ranges[i].extra};
}

coded distance_code(uint32_t distance)
{
    if (distance < 1 || distance > 65536)
        throw std::invalid_argument("a Deflate64 distance is 1 to 65,536");
    // Searches down for the last range starting at or below the distance: 40,000 gives code 30
    // with 7,231 in its 14 extra bits.
    unsigned i = 31;
    while (distance_code_ranges[i].base > distance)
        --i;
    return {i, distance - distance_code_ranges[i].base, distance_code_ranges[i].extra};
}

// Huffman code lengths of at most `limit` bits for the symbols of `freq`
// (at least two of them used): frequencies are flattened until they fit.
std::vector<unsigned> huffman_lengths(std::vector<uint32_t> freq, unsigned limit)
{
    // Each round builds a whole tree and keeps it if no leaf is too deep. Halving evens out the
    // weights, and the tree over equal weights is shallow enough for the limits used here: 286
    // symbols need at most 9 bits, 19 at most 5.
    for (;;) {
        struct node {
            uint64_t weight;
            int left, right;  // a leaf: left -1, right its symbol
        };
        std::vector<node> nodes;
        using item = std::pair<uint64_t, int>;
        // The smallest weight comes first, and equal weights are ordered by node index, so the
        // same input gives the same lengths.
        std::priority_queue<item, std::vector<item>, std::greater<item>> queue;
        for (size_t s = 0; s < freq.size(); ++s) {
            if (freq[s] == 0)
                continue;
            nodes.push_back({freq[s], -1, static_cast<int>(s)});
            queue.emplace(freq[s], static_cast<int>(nodes.size() - 1));
        }
        while (queue.size() > 1) {
            const item a = queue.top();
            queue.pop();
            const item b = queue.top();
            queue.pop();
            nodes.push_back({a.first + b.first, a.second, b.second});
            queue.emplace(a.first + b.first, static_cast<int>(nodes.size() - 1));
        }
        std::vector<unsigned> lengths(freq.size(), 0);
        unsigned deepest = 0;
        // Walks down from the root; the depth of a leaf is its code length. A lone symbol would be
        // its own root and get length 0, which means unused, hence the need for two.
        std::vector<std::pair<int, unsigned>> stack{{queue.top().second, 0}};
        while (!stack.empty()) {
            const auto [at, depth] = stack.back();
            stack.pop_back();
            if (nodes[at].left < 0) {
                lengths[nodes[at].right] = depth;
                deepest = std::max(deepest, depth);
            } else {
                stack.emplace_back(nodes[at].left, depth + 1);
                stack.emplace_back(nodes[at].right, depth + 1);
            }
        }
        if (deepest <= limit)
            return lengths;
        // Used symbols keep at least 1, since a frequency of 0 would leave them without a code.
        for (auto& f : freq)
            f = f == 0 ? 0 : std::max<uint32_t>(1, f / 2);
    }
}

// Canonical codes of `lengths`, as deflate assigns them.
std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths)
{
    std::array<uint32_t, 17> per_length{}, next{};
    for (unsigned length : lengths)
        ++per_length[length];
    // Unused symbols have length 0 and must not shift the first code of length 1.
    per_length[0] = 0;
    for (unsigned length = 1, code = 0; length <= 16; ++length) {
        // Lengths 2, 1, 2 give next[1] = 0 and next[2] = 2, so the symbols get the codes 10, 0 and
        // 11 in binary.
        code = (code + per_length[length - 1]) << 1;
        next[length] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0)
            codes[s] = next[lengths[s]]++;
    return codes;
}

// At least two symbols used, so that every code is complete.
void use_two(std::vector<uint32_t>& freq)
{
    // Raises symbols from the lowest index up until two are in use: if 256 alone occurs, symbol 0
    // gets a code too, though it is not emitted.
    for (size_t s = 0; s < freq.size() && std::count_if(freq.begin(), freq.end(), [](uint32_t f) { return f > 0; }) < 2; ++s)
        freq[s] = std::max<uint32_t>(freq[s], 1);
}

}  // namespace

d64_symbol d64_literal(char byte)
{
    // The cast to unsigned keeps bytes from 0x80 up as 128 to 255, since block() uses the literal
    // as an index.
    return {0, 0, static_cast<uint8_t>(byte)};
}

d64_symbol d64_match(uint32_t length, uint32_t distance)
{
    return {length, distance, 0};
}

void deflate64_writer::bits(uint32_t value, unsigned count)
{
    // value must fit in count bits, as higher ones would mix with what is written next. Fewer than
    // 8 bits stay pending after a call, so 32 more always fit.
    m_pending |= uint64_t{value} << m_pending_count;
    m_pending_count += count;
    for (; m_pending_count >= 8; m_pending_count -= 8, m_pending >>= 8)
        m_bytes += static_cast<char>(m_pending & 0xff);
}

void deflate64_writer::code(uint32_t code, unsigned length)
{
    // Huffman codes go out highest bit first but bits() sends the lowest first, so the code is
    // reversed: 110 becomes 011.
    uint32_t flipped = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        flipped = (flipped << 1) | (code & 1);
    bits(flipped, length);
}

void deflate64_writer::stored(const std::string& bytes, bool last)
{
    if (bytes.size() > 65535)
        throw std::invalid_argument("a stored block holds at most 65,535 bytes");
    bits(last ? 1 : 0, 1);
    bits(0, 2);
    // The size fields start on a byte border. After them nothing is pending, so the data can be
    // appended straight to m_bytes.
    if (m_pending_count > 0)
        bits(0, 8 - m_pending_count);
    bits(static_cast<uint32_t>(bytes.size()), 16);
    // The size is repeated with its bits inverted: 5 is followed by 0xfffa.
    bits(static_cast<uint32_t>(~bytes.size() & 0xffff), 16);
    m_bytes += bytes;
}

void deflate64_writer::block(d64_block_t kind, const std::vector<d64_symbol>& symbols, bool last)
{
    std::vector<uint32_t> literal_freq(286, 0), distance_freq(32, 0);
    // length_code and distance_code throw on values out of range here, before the first bit of the
    // block is written.
    for (const auto& s : symbols) {
        if (s.length == 0) {
            ++literal_freq[s.literal];
        } else {
            ++literal_freq[length_code(s.length).symbol];
            ++distance_freq[distance_code(s.distance).symbol];
        }
    }
    // The end-of-block code occurs once in each block, so it needs a code of its own.
    ++literal_freq[256];
    use_two(literal_freq);
    use_two(distance_freq);
    bits(last ? 1 : 0, 1);
    std::function<void(unsigned)> literal_code;
    std::function<void(unsigned)> distance_symbol;
    // Declared outside the branch because the dynamic lambdas hold references to them and run
    // after it ends.
    std::vector<unsigned> literal_lengths, distance_lengths;
    std::vector<uint32_t> literal_codes, distance_codes;
    if (kind == d64_block_t::fixed) {
        bits(1, 2);
        literal_code = [this](unsigned s) {
            if (s < 144)
                code(0x30 + s, 8);
            else if (s < 256)
                code(0x190 + s - 144, 9);
            else if (s < 280)
                code(s - 256, 7);
            else
                code(0xc0 + s - 280, 8);
        };
        distance_symbol = [this](unsigned s) { code(s, 5); };
    } else {
        bits(2, 2);
        literal_lengths = huffman_lengths(literal_freq, 15);
        distance_lengths = huffman_lengths(distance_freq, 15);
        literal_codes = canonical_codes(literal_lengths);
        distance_codes = canonical_codes(distance_lengths);
        size_t literals = 286, distances = 32;
        // Stops at 257 or above, because symbol 256 is in use; the distances likewise keep at
        // least one. The header fields below therefore cannot go negative.
        while (literal_lengths[literals - 1] == 0)
            --literals;
        while (distance_lengths[distances - 1] == 0)
            --distances;
        // The code lengths, run-length coded with 16, 17 and 18.
        std::vector<unsigned> all(literal_lengths.begin(), literal_lengths.begin() + static_cast<std::ptrdiff_t>(literals));
        all.insert(all.end(), distance_lengths.begin(), distance_lengths.begin() + static_cast<std::ptrdiff_t>(distances));
        std::vector<coded> runs;
        for (size_t i = 0; i < all.size();) {
            // The two tables form one sequence, so a run may cross from the literal lengths into
            // the distance lengths.
            size_t run = 1;
            while (i + run < all.size() && all[i + run] == all[i])
                ++run;
            if (all[i] == 0 && run >= 11) {
                run = std::min<size_t>(run, 138);
                runs.push_back({18, static_cast<uint32_t>(run - 11), 7});
            } else if (all[i] == 0 && run >= 3) {
                runs.push_back({17, static_cast<uint32_t>(run - 3), 3});
            } else if (all[i] != 0 && run >= 4) {
                // Code 16 repeats the previous length 3 to 6 times, so the length itself goes
                // first. Nine 8s become an 8, a 16 with extra 3 (six repeats), then two single 8s.
                run = std::min<size_t>(run, 7);
                runs.push_back({all[i], 0, 0});
                runs.push_back({16, static_cast<uint32_t>(run - 4), 2});
            } else {
                run = 1;
                runs.push_back({all[i], 0, 0});
            }
            i += run;
        }
        std::vector<uint32_t> run_freq(19, 0);
        for (const auto& r : runs)
            ++run_freq[r.symbol];
        use_two(run_freq);
        // The limit is 7 because the header gives each of these lengths 3 bits.
        const std::vector<unsigned> run_lengths = huffman_lengths(run_freq, 7);
        const std::vector<uint32_t> run_codes = canonical_codes(run_lengths);
        size_t given = 19;
        // At least four lengths are sent, since the field holds the count less 4.
        while (given > 4 && run_lengths[length_code_order[given - 1]] == 0)
            --given;
        bits(static_cast<uint32_t>(literals - 257), 5);
        bits(static_cast<uint32_t>(distances - 1), 5);
        bits(static_cast<uint32_t>(given - 4), 4);
        for (size_t i = 0; i < given; ++i)
            bits(run_lengths[length_code_order[i]], 3);
        for (const auto& r : runs) {
            code(run_codes[r.symbol], run_lengths[r.symbol]);
            bits(r.extra, r.extra_bits);
        }
        literal_code = [&](unsigned s) { code(literal_codes[s], literal_lengths[s]); };
        distance_symbol = [&](unsigned s) { code(distance_codes[s], distance_lengths[s]); };
    }
    for (const auto& s : symbols) {
        if (s.length == 0) {
            literal_code(s.literal);
            continue;
        }
        // The order is fixed: length code, its extra bits, distance code, its extra bits. Codes go
        // through code() and are reversed; extra bits are plain numbers and are not.
        const coded length = length_code(s.length), distance = distance_code(s.distance);
        literal_code(length.symbol);
        bits(length.extra, length.extra_bits);
        distance_symbol(distance.symbol);
        bits(distance.extra, distance.extra_bits);
    }
    literal_code(256);
}

std::string deflate64_writer::finish()
{
    if (m_pending_count > 0)
        bits(0, 8 - m_pending_count);
    return m_bytes;
}
