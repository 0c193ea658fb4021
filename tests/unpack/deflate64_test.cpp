#include "unpack/deflate64.h"

#include "support/checks.h"
#include "support/deflate64_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct decoded {
    bool whole = false;
    std::string bytes;
    size_t largest_piece = 0;
};

// `stream` decoded, handed to the decoder in pieces of `piece` bytes.
decoded decode(deflate64_decoder& decoder, const std::string& stream, size_t piece = SIZE_MAX)
{
    decoded result;
    size_t at = 0;
    result.whole = decoder.decode(
        [&] {
            const std::string_view next = std::string_view(stream).substr(at, piece);
            at += next.size();
            return next;
        },
        [&](const char* data, size_t length) {
            result.bytes.append(data, length);
            result.largest_piece = std::max(result.largest_piece, length);
        });
    return result;
}

decoded decode(const std::string& stream, size_t piece = SIZE_MAX)
{
    deflate64_decoder decoder;
    return decode(decoder, stream, piece);
}

// What `symbols` stand for after `before`: the reference the decoder is held to.
std::string expanded(std::string before, const std::vector<d64_symbol>& symbols)
{
    for (const auto& s : symbols) {
        if (s.length == 0) {
            before += static_cast<char>(s.literal);
            continue;
        }
        for (uint32_t i = 0; i < s.length; ++i)
            before += before[before.size() - s.distance];
    }
    return before;
}

using kinds_t = std::vector<d64_block_t>;
const kinds_t all_kinds = {d64_block_t::stored, d64_block_t::fixed, d64_block_t::dynamic};

std::string times(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

}  // namespace

TEST(Deflate64Decoder, ReadsWhatTheWriterWritesInAnyPieces)
{
    struct round_trip_case {
        const char* what;
        std::string data;
        kinds_t kinds;
        size_t block_size;
        bool long_matches, far_matches;  // that the stream must hold
    };
    std::string text;
    for (int i = 0; text.size() < 400000; ++i)
        text += "line " + std::to_string(i) + " of a log that repeats itself\n";
    const std::string mixed = text + times(random_bytes(40000, 2), 5) + std::string(300000, 'z') + random_bytes(700000, 3);
    const round_trip_case cases[] = {
        {"nothing, in a dynamic block", "", {d64_block_t::dynamic}, 1 << 20, false, false},
        {"nothing, in a stored block", "", {d64_block_t::stored}, 1 << 20, false, false},
        {"nothing, in a fixed block", "", {d64_block_t::fixed}, 1 << 20, false, false},
        {"text, fixed", text, {d64_block_t::fixed}, 1 << 20, false, false},
        {"a run of 300,000 bytes, fixed", std::string(300000, 'a'), {d64_block_t::fixed}, 1 << 20, true, false},
        {"a run of 300,000 bytes, dynamic", std::string(300000, 'a'), {d64_block_t::dynamic}, 1 << 20, true, false},
        {"48 KiB of noise four times, dynamic", times(random_bytes(48 << 10, 4), 4), {d64_block_t::dynamic}, 1 << 20,
         true, true},
        {"60 KiB of noise twice, fixed", times(random_bytes(60 << 10, 5), 2), {d64_block_t::fixed}, 1 << 20, true, true},
        {"every kind of block in turn", mixed, all_kinds, 40000, true, true},
        {"stored blocks alone", mixed, {d64_block_t::stored}, 1 << 20, false, false},
    };
    for (const auto& c : cases) {
        const d64_written written = deflate64_compress(c.data, c.kinds, c.block_size);
        EXPECT_TRUE(!c.long_matches || written.long_matches > 0) << c.what;
        EXPECT_TRUE(!c.far_matches || written.far_matches > 0) << c.what;
        for (const size_t piece : {SIZE_MAX, size_t{1}, size_t{7}, size_t{4096}}) {
            const decoded result = decode(written.stream, piece);
            EXPECT_TRUE(result.whole) << c.what << ", pieces of " << piece;
            EXPECT_TRUE(result.bytes == c.data) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(Deflate64Decoder, ReachesEveryLengthAndDistanceAtItsBounds)
{
    // 65,536 bytes first, so that the farthest distance has something to reach.
    const std::string start = random_bytes(65536, 6);
    const std::vector<d64_symbol> symbols = {
        d64_match(65538, 65536),  // code 285 with its largest extra, code 31 with its largest
        d64_match(3, 49153),      // code 31's base
        d64_match(259, 49152),    // 285 just past deflate's longest; code 30's largest
        d64_match(258, 32769),    // 284's largest; code 30's base
        d64_match(3, 32768),      // code 29's largest
        d64_literal('x'),
        d64_match(65538, 1),  // a run
        d64_match(17, 3),
    };
    for (const d64_block_t kind : {d64_block_t::fixed, d64_block_t::dynamic}) {
        deflate64_writer writer;
        writer.stored(start.substr(0, 65535), false);
        writer.stored(start.substr(65535), false);
        writer.block(kind, symbols, true);
        const decoded result = decode(writer.finish(), 1000);
        EXPECT_TRUE(result.whole) << static_cast<int>(kind);
        EXPECT_TRUE(result.bytes == expanded(start, symbols)) << static_cast<int>(kind);
    }
}

TEST(Deflate64Decoder, RefusesBrokenStreams)
{
    struct broken_case {
        const char* what;
        std::string stream;
    };
    const auto written = [](const std::function<void(deflate64_writer&)>& write) {
        deflate64_writer writer;
        write(writer);
        return writer.finish();
    };
    const std::string good = deflate64_compress(times(random_bytes(20000, 7), 3), {d64_block_t::dynamic}).stream;
    const broken_case cases[] = {
        {"nothing at all", ""},
        {"a distance past what was produced",
         written([](auto& w) { w.block(d64_block_t::fixed, {d64_literal('a'), d64_literal('b'), d64_match(3, 3)}, true); })},
        {"a distance past a stored block's bytes",
         written([](auto& w) {
             w.stored("abc", false);
             w.block(d64_block_t::dynamic, {d64_match(40000, 4)}, true);
         })},
        {"the farthest distance with less produced",
         written([](auto& w) { w.block(d64_block_t::fixed, {d64_literal('a'), d64_match(3, 65536)}, true); })},
        {"literal/length code 286, which no data may use",
         written([](auto& w) {
             w.bits(1, 1);
             w.bits(1, 2);  // fixed
             w.code(0xc0 + 6, 8);
         })},
        {"block type 3", written([](auto& w) { w.bits(1 | 3 << 1, 3); })},
        {"a stored block whose length and complement disagree",
         written([](auto& w) {
             w.bits(1, 3);  // final, stored
             w.bits(0, 5);
             w.bits(5, 16);
             w.bits(5, 16);
             w.bits(0x6f6c6c65, 32);
         })},
        {"an over-full code length code",
         written([](auto& w) {
             w.bits(1 | 2 << 1, 3);  // final, dynamic
             w.bits(0, 5 + 5);
             w.bits(15, 4);  // all 19 code length code lengths
             for (int i = 0; i < 19; ++i)
                 w.bits(i < 3 ? 1 : 0, 3);
         })},
        {"a repeat before any length",
         written([](auto& w) {
             w.bits(1 | 2 << 1, 3);
             w.bits(0, 5 + 5);
             w.bits(0, 4);  // four lengths: for 16, 17, 18 and 0
             for (int length : {1, 0, 0, 1})
                 w.bits(static_cast<uint32_t>(length), 3);
             w.code(1, 1);  // 16: repeat the previous length
             w.bits(0, 2);
         })},
        {"zeros past the codes' count",
         written([](auto& w) {
             w.bits(1 | 2 << 1, 3);
             w.bits(0, 5 + 5);  // 257 + 1 lengths
             w.bits(0, 4);
             for (int length : {0, 0, 1, 1})  // 18 and 0
                 w.bits(static_cast<uint32_t>(length), 3);
             w.code(0, 1);  // 0
             w.code(1, 1);  // 18: 138 zeros
             w.bits(127, 7);
             w.code(1, 1);
             w.bits(127, 7);
             w.code(1, 1);
             w.bits(127, 7);
         })},
        {"cut short in its middle", good.substr(0, good.size() / 2)},
        {"cut short by its last byte", good.substr(0, good.size() - 1)},
        {"no final block", written([](auto& w) { w.stored("not the last", false); })},
        {"a stored block cut short", written([](auto& w) { w.stored("cut", true); }).substr(0, 6)},
    };
    for (const auto& c : cases)
        for (const size_t piece : {SIZE_MAX, size_t{1}})
            EXPECT_FALSE(decode(c.stream, piece).whole) << c.what << ", pieces of " << piece;
}

TEST(Deflate64Decoder, HandsOnBoundedPiecesAndStartsAfreshEachTime)
{
    deflate64_decoder decoder;
    const std::string data = times(random_bytes(100000, 8), 3) + std::string(1 << 20, 'r');
    const std::string stream = deflate64_compress(data, {d64_block_t::dynamic}).stream;
    const decoded first = decode(decoder, stream);
    EXPECT_TRUE(first.whole && first.bytes == data);
    EXPECT_LE(first.largest_piece, size_t{256} << 10);

    // After a broken stream, and after one its output gave up on.
    EXPECT_FALSE(decode(decoder, stream.substr(0, 1000)).whole);
    EXPECT_TRUE(decode(decoder, stream).bytes == data);
    size_t pieces = 0;
    EXPECT_THROW(decoder.decode([&] { return std::string_view(stream); },
                                [&](const char*, size_t) {
                                    if (++pieces == 2)
                                        throw std::runtime_error("enough");
                                }),
                 std::runtime_error);
    const decoded again = decode(decoder, stream);
    EXPECT_TRUE(again.whole && again.bytes == data);

    // Bytes after the final block are not the stream's.
    const decoded trailed = decode(decoder, stream + "trailing bytes");
    EXPECT_TRUE(trailed.whole && trailed.bytes == data);
}
