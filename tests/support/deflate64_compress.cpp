/*
 * Turns test data into a Deflate64 stream in two passes. The first finds all matches over the
 * whole input and notes where each symbol's bytes start; the second cuts the symbols into blocks
 * by those offsets and hands them to one deflate64_writer. Matches may reach back across block
 * borders, into stored blocks too, because distances count in the unpacked output.
 */
#include "support/deflate64_writer.h"

#include <algorithm>
#include <utility>

namespace {

// Greedy LZ77 over a 64 KiB window: each symbol with where its bytes start.
std::vector<std::pair<size_t, d64_symbol>> lz77(const std::string& data)
{
    // chain caps the candidates tried at each position, which bounds the time spent on repetitive
    // data but can miss a longer match further back.
    constexpr size_t window = 65536, longest = 65538, chain = 48;
    const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(data[at])); };
    const auto hash = [&](size_t at) { return ((byte(at) << 16 ^ byte(at + 1) << 8 ^ byte(at + 2)) * 2654435761u) >> 16; };
    // head holds the newest position of each hash; previous, a ring indexed by position modulo the
    // window, holds the one before it. -1 ends a chain.
    std::vector<int64_t> head(65536, -1), previous(window, -1);
    const auto insert = [&](size_t at) {
        // The hash reads three bytes, so the last two positions are not entered.
        if (at + 3 > data.size())
            return;
        const uint32_t h = hash(at) & 0xffff;
        previous[at % window] = head[h];
        head[h] = static_cast<int64_t>(at);
    };
    std::vector<std::pair<size_t, d64_symbol>> symbols;
    for (size_t at = 0; at < data.size();) {
        size_t best = 0, best_distance = 0;
        if (at + 3 <= data.size()) {
            const size_t most = std::min(longest, data.size() - at);
            int64_t candidate = head[hash(at) & 0xffff];
            for (size_t tries = 0; candidate >= 0 && at - static_cast<size_t>(candidate) <= window && tries < chain;
                 ++tries) {
                const auto from = static_cast<size_t>(candidate);
                size_t length = 0;
                // The source may overlap the bytes being matched: in "aaaaa" the match at 1 has
                // distance 1 and length 4.
                while (length < most && data[from + length] == data[at + length])
                    ++length;
                if (length > best) {
                    best = length;
                    best_distance = at - from;
                    if (length == most)
                        break;
                }
                const int64_t next = previous[from % window];
                if (next >= candidate)
                    break;
                candidate = next;
            }
        }
        if (best >= 3) {
            symbols.emplace_back(at, d64_match(static_cast<uint32_t>(best), static_cast<uint32_t>(best_distance)));
            // Positions inside the match are entered too, so that later matches can start there.
            for (size_t i = 0; i < best; ++i)
                insert(at + i);
            at += best;
        } else {
            symbols.emplace_back(at, d64_literal(data[at]));
            insert(at);
            ++at;
        }
    }
    return symbols;
}

}  // namespace

d64_written deflate64_compress(const std::string& data, const std::vector<d64_block_t>& kinds, size_t block_size)
{
    const auto symbols = lz77(data);
    d64_written written;
    deflate64_writer writer;
    size_t next = 0;
    do {
        const size_t start = next < symbols.size() ? symbols[next].first : data.size();
        std::vector<d64_symbol> block;
        // A symbol belongs to the block in which it starts, so a long match can carry a block past
        // block_size. block_size must be at least 1, or next would not advance.
        for (; next < symbols.size() && symbols[next].first - start < block_size; ++next)
            block.push_back(symbols[next].second);
        const bool last = next == symbols.size();
        // kinds must not be empty, as its size is the divisor here.
        const d64_block_t kind = kinds[written.blocks++ % kinds.size()];
        if (kind == d64_block_t::stored) {
            const size_t end = last ? data.size() : symbols[next].first;
            // A stored block has a 16-bit size, so 70,000 bytes become pieces of 65,535 and 4,465,
            // and just the final piece may carry the last mark. The at == start test lets empty
            // data still write one empty block.
            for (size_t at = start; at < end || at == start; at += 65535) {
                const size_t piece = std::min<size_t>(65535, end - at);
                writer.stored(data.substr(at, piece), last && at + piece == end);
                if (at + piece == end)
                    break;
            }
            continue;
        }
        for (const auto& s : block) {
            written.long_matches += s.length > 258 ? 1 : 0;
            written.far_matches += s.distance > 32768 ? 1 : 0;
        }
        writer.block(kind, block, last);
    } while (next < symbols.size());
    written.stream = writer.finish();
    return written;
}
