#include "text/printable.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0 for a
// byte that starts no well-formed sequence.
size_t utf8_sequence(const std::string& text, size_t at, uint32_t& code_point)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead <= 0xdf ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    code_point = lead & (0x7fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3f);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < shortest[length] || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff))
        return 0;
    return length;
}

// Characters a terminal acts on or reorders text by rather than shows: the
// C1 controls and the bidirectional formatting marks.
bool is_hidden_control(uint32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable_name(const std::string& name)
{
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            shown += name[i++];
            continue;
        }
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            shown += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
            ++i;
            continue;
        }
        uint32_t code_point = 0;
        const size_t length = byte >= 0x80 ? utf8_sequence(name, i, code_point) : 0;
        if (length > 0 && !is_hidden_control(code_point)) {
            shown.append(name, i, length);
            i += length;
        } else if (length > 0) {
            char escaped[16];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code_point));
            shown += escaped;
            i += length;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
            ++i;
        }
    }
    return shown;
}

