#include "unpack/deflate64.h"

#include "unpack/deflate64_bits.h"
#include "unpack/deflate64_codes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t window_size = size_t{64} << 10;  // the farthest a distance reaches back
constexpr size_t chunk_size = size_t{256} << 10;  // handed on at once
constexpr size_t copy_slack = 8;                  // word copies run up to 7 bytes past a match
constexpr unsigned literal_root = 10, distance_root = 8, length_code_root = 7;  // bits

// Thrown inside when the stream breaks off; decode() answers false.
struct broken_stream {};

}  // namespace

struct deflate64_decoder::state {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(window_size + chunk_size + copy_slack);
    code_table litlen{literal_root, litlen_symbols}, distance{distance_root, distance_symbols};
    code_table length_codes{length_code_root, length_code_symbols};
    code_table fixed_litlen{literal_root, litlen_symbols}, fixed_distance{distance_root, distance_symbols};
    bool fixed_built = false;

    // The stream being decoded.
    const std::function<std::string_view()>* next_input = nullptr;
    const std::function<void(const char*, size_t)>* output = nullptr;
    const uint8_t* in = nullptr;
    const uint8_t* in_end = nullptr;
    bool input_ended = false;
    uint64_t bits = 0;     // the stream's next bits, the first lowest; none above `count`
    unsigned count = 0;
    unsigned padding = 0;  // of `count`, the zeros standing past the end of the data
    // The buffer holds the window, then the chunk being made from `window_size` on.
    size_t pos = window_size;
    size_t floor = window_size;  // the first byte a distance may reach

    bool next_piece()
    {
        if (input_ended)
            return false;
        const std::string_view piece = (*next_input)();
        if (piece.empty()) {
            input_ended = true;
            return false;
        }
        in = reinterpret_cast<const uint8_t*>(piece.data());
        in_end = in + piece.size();
        return true;
    }

    // At least 56 bits in `bits`: past the end of the data, zeros that must
    // never be taken.
    void refill()
    {
        while (count < 56) {
            if (in == in_end && !next_piece()) {
                count += 8;
                padding += 8;
            } else if (in_end - in >= 8) {
                gather_word(bits, count, in);
            } else {
                bits |= uint64_t{*in++} << count;
                count += 8;
            }
        }
    }

    uint32_t take(unsigned n)
    {
        if (count < n)
            refill();
        const auto value = static_cast<uint32_t>(bits & low_bits(n));
        bits >>= n;
        count -= n;
        if (count < padding)
            throw broken_stream{};
        return value;
    }

    // The entry of the next code of `table`, its bits taken.
    uint32_t decode_entry(const code_table& table)
    {
        if (count < longest_code)
            refill();
        uint32_t entry = table.entries[bits & low_bits(table.root)];
        if (kind_of(entry) == link_kind) {
            take(bits_of(entry));
            entry = table.entries[value_of(entry) + (bits & low_bits(extra_of(entry)))];
        }
        if (kind_of(entry) == invalid_kind)
            throw broken_stream{};
        take(bits_of(entry));
        return entry;
    }

    // The chunk handed on, and its last 64 KiB kept as the window.
    void hand_on_chunk()
    {
        (*output)(reinterpret_cast<const char*>(buffer.data() + window_size), pos - window_size);
        std::memmove(buffer.data(), buffer.data() + chunk_size, window_size);
        pos = window_size;
        floor = 0;
    }

    void stored_block()
    {
        take(count & 7);  // to the byte boundary
        const uint32_t length = take(16);
        if (take(16) != (~length & 0xffff))
            throw broken_stream{};
        size_t left = length;
        for (; left > 0 && count >= 8; --left) {
            if (pos == window_size + chunk_size)
                hand_on_chunk();
            buffer[pos++] = static_cast<uint8_t>(take(8));
        }
        while (left > 0) {
            if (in == in_end && !next_piece())
                throw broken_stream{};
            if (pos == window_size + chunk_size)
                hand_on_chunk();
            const size_t n = std::min({left, static_cast<size_t>(in_end - in), window_size + chunk_size - pos});
            std::memcpy(buffer.data() + pos, in, n);
            pos += n;
            in += n;
            left -= n;
        }
    }

    void fixed_tables()
    {
        if (!fixed_built)
            build_fixed_codes(fixed_litlen, fixed_distance);
        fixed_built = true;
    }

    void dynamic_tables()
    {
        if (!read_dynamic_codes([this](unsigned n) { return take(n); },
                                [this](const code_table& table) { return decode_entry(table); }, length_codes, litlen,
                                distance))
            throw broken_stream{};
    }

    void codes(const code_table& literals, const code_table& distances);
};

// The hot loop: the bit reader and the output position live in locals here,
// since every byte stored could otherwise alias the state's fields.
void deflate64_decoder::state::codes(const code_table& literals, const code_table& distances)
{
    uint8_t* const base = buffer.data();
    uint8_t* const full = base + window_size + chunk_size;
    const uint32_t* const literal_entries = literals.entries.data();
    const uint32_t* const distance_entries = distances.entries.data();
    const unsigned literal_bits = literals.root, distance_bits = distances.root;
    uint8_t* out = base + pos;
    const uint8_t* first = base + floor;
    uint64_t b = bits;
    unsigned c = count, pad = padding;
    const uint8_t* p = in;
    const uint8_t* end = in_end;
    const auto save = [&] {
        bits = b;
        count = c;
        in = p;
        pos = static_cast<size_t>(out - base);
    };
    const auto load = [&] {
        b = bits;
        c = count;
        pad = padding;
        p = in;
        end = in_end;
        out = base + pos;
        first = base + floor;
    };
    const auto fill = [&] {
        if (end - p >= 8) {
            gather_word(b, c, p);
        } else {
            save();
            refill();
            load();
        }
    };
    const auto skip = [&](unsigned n) {
        b >>= n;
        c -= n;
        if (c < pad)
            throw broken_stream{};
    };
    const auto lookup = [&](const uint32_t* entries, unsigned root) {
        uint32_t entry = entries[b & low_bits(root)];
        if (kind_of(entry) == link_kind) {
            skip(root);
            entry = entries[value_of(entry) + (b & low_bits(extra_of(entry)))];
        }
        skip(bits_of(entry));
        return entry;
    };
    for (;;) {
        if (c < 56)
            fill();
        uint32_t entry = lookup(literal_entries, literal_bits);
        if (kind_of(entry) == literal_kind) {
            if (out == full) {
                save();
                hand_on_chunk();
                load();
            }
            *out++ = static_cast<uint8_t>(value_of(entry));
            continue;
        }
        if (kind_of(entry) == end_kind)
            break;
        if (kind_of(entry) != base_kind)
            throw broken_stream{};
        size_t length = value_of(entry) + (b & low_bits(extra_of(entry)));
        skip(extra_of(entry));
        if (c < 56)
            fill();
        entry = lookup(distance_entries, distance_bits);
        if (kind_of(entry) != base_kind)
            throw broken_stream{};
        const size_t distance = value_of(entry) + (b & low_bits(extra_of(entry)));
        skip(extra_of(entry));
        if (distance > static_cast<size_t>(out - first))
            throw broken_stream{};
        if (length <= static_cast<size_t>(full - out)) {
            copy_match(out, distance, length);
            out += length;
            continue;
        }
        while (length > 0) {  // over the chunk's end
            if (out == full) {
                save();
                hand_on_chunk();
                load();
            }
            const size_t n = std::min(length, static_cast<size_t>(full - out));
            const uint8_t* const from = out - distance;
            for (size_t i = 0; i < n; ++i)
                out[i] = from[i];
            out += n;
            length -= n;
        }
    }
    save();
}

deflate64_decoder::deflate64_decoder() : m(std::make_unique<state>()) {}

deflate64_decoder::~deflate64_decoder() = default;

bool deflate64_decoder::decode(const std::function<std::string_view()>& next_input,
                               const std::function<void(const char*, size_t)>& output)
{
    state& s = *m;
    s.next_input = &next_input;
    s.output = &output;
    s.in = s.in_end = nullptr;
    s.input_ended = false;
    s.bits = 0;
    s.count = s.padding = 0;
    s.pos = s.floor = window_size;
    try {
        for (bool last = false; !last;) {
            last = s.take(1) != 0;
            switch (s.take(2)) {
            case 0:
                s.stored_block();
                break;
            case 1:
                s.fixed_tables();
                s.codes(s.fixed_litlen, s.fixed_distance);
                break;
            case 2:
                s.dynamic_tables();
                s.codes(s.litlen, s.distance);
                break;
            default:
                return false;
            }
        }
    } catch (const broken_stream&) {
        return false;
    }
    if (s.pos > window_size)
        output(reinterpret_cast<const char*>(s.buffer.data() + window_size), s.pos - window_size);
    return true;
}
