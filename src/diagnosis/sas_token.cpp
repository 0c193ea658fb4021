/*
 * Cuts a token at each "&", splits each piece at its first "=", and percent-decodes the value.
 * Times then become seconds, text fields pass a list of allowed characters, and a signature leaves
 * only a flag. Splitting comes before decoding, so an escaped "&" or "=" inside a value cannot
 * make a new field. Nothing here throws on a malformed token: a field that cannot be read is left
 * empty. No state is kept between calls.
 */
#include "diagnosis/sas_token.h"

#include "text/dates.h"

#include <charconv>

namespace {

// Gives 0 to 15, or -1 for anything else, which percent_decode tests before it combines two
// digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly `count` decimal digits at `at`.
bool read_digits(const std::string& text, size_t at, size_t count, long long& value)
{
    if (at + count > text.size())
        return false;
    // Unsigned on purpose: from_chars then takes no minus sign, so "-5" is refused as a two-digit
    // field.
    unsigned digits = 0;
    const char* end = text.data() + at + count;
    const auto parsed = std::from_chars(text.data() + at, end, digits);
    value = digits;
    // Requiring ptr to reach the end refuses "1a", where from_chars stops after the "1". `value`
    // is written even on failure, so callers must test the result first.
    return parsed.ec == std::errc() && parsed.ptr == end;
}

// A field is kept only when it holds nothing but what the service puts
// there, so that showing it can never show anything else.
std::string only_if_made_of(const std::string& value, const char* allowed)
{
    // One foreign character drops the whole value instead of being cut out of it: "rl" stays,
    // "r<l" becomes empty.
    return value.find_first_not_of(allowed) == std::string::npos ? value : std::string();
}

}  // namespace

std::string percent_decode(const std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For "%3A" this is 3 * 16 + 10 = 58, a colon. The decoded byte is not looked at
            // again, so "%2541" gives "%41" and not "A".
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::optional<int64_t> parse_sas_time(const std::string& text)
{
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test must stay first: it is what makes text[4] and text[7] valid to read.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !read_digits(text, 0, 4, year) ||
        !read_digits(text, 5, 2, month) || !read_digits(text, 8, 2, day))
        return std::nullopt;
    if (text.size() > 10) {
        // "Thh:mm" then "Z", ":ssZ" or ":ss.fffZ"
        if (text.size() < 17 || text[10] != 'T' || text[13] != ':' || text.back() != 'Z' ||
            !read_digits(text, 11, 2, hour) || !read_digits(text, 14, 2, minute))
            return std::nullopt;
        // What lies between the minutes and the final "Z": empty for "2024-05-01T10:20Z", ":30.5"
        // for "2024-05-01T10:20:30.5Z".
        const std::string rest = text.substr(16, text.size() - 17);
        if (!rest.empty()) {
            if (rest.size() < 3 || rest[0] != ':' || !read_digits(rest, 1, 2, second))
                return std::nullopt;
            const std::string fraction = rest.substr(3);
            if (!fraction.empty() &&
                (fraction[0] != '.' || fraction.size() < 2 || fraction.find_first_not_of("0123456789", 1) != std::string::npos))
                return std::nullopt;
        }
    }
    // The month and day must be positive before the casts to unsigned below. The day has no upper
    // limit here; the round trip finds that.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // An impossible day (30 February) does not survive the round trip.
    const long long days = days_from_civil({year, static_cast<unsigned>(month), static_cast<unsigned>(day)});
    const civil_date_t back = civil_from_days(days);
    if (back.year != year || back.month != month || back.day != day)
        return std::nullopt;
    return static_cast<int64_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

sas_fields_t read_sas_fields(const std::string& token)
{
    sas_fields_t fields;
    // Without the cast, bytes past ASCII would be negative where char is signed and would count as
    // blanks.
    for (const char c : token)
        fields.has_blank = fields.has_blank || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
    size_t at = !token.empty() && token.front() == '?' ? 1 : 0;
    fields.extra_question = token.size() > at && token[at] == '?';
    std::string scheme;
    for (size_t i = at; i < token.size() && i < at + 8; ++i)
        scheme += static_cast<char>(token[i] >= 'A' && token[i] <= 'Z' ? token[i] - 'A' + 'a' : token[i]);
    fields.is_url = scheme.compare(0, 7, "http://") == 0 || scheme == "https://";
    while (at <= token.size()) {
        size_t end = token.find('&', at);
        if (end == std::string::npos)
            end = token.size();
        const std::string pair = token.substr(at, end - at);
        at = end + 1;
        const size_t equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        // Handled before the value is decoded or copied into a field, so the signature's text
        // never reaches the result. "sig" and "sig=" both count as having none.
        if (key == "sig") {
            fields.has_signature = equals != std::string::npos && equals + 1 < pair.size();
            continue;
        }
        const std::string value = equals == std::string::npos ? std::string() : percent_decode(pair.substr(equals + 1));
        // The first of a repeated field counts.
        if (key == "se" && !fields.expiry)
            fields.expiry = parse_sas_time(value);
        else if (key == "st" && !fields.start)
            fields.start = parse_sas_time(value);
        else if (key == "sp" && fields.permissions.empty())
            fields.permissions = only_if_made_of(value, "abcdefghijklmnopqrstuvwxyz");
        else if (key == "sr" && fields.resource.empty())
            fields.resource = only_if_made_of(value, "abcdefghijklmnopqrstuvwxyz");
        else if (key == "spr" && fields.protocols.empty())
            fields.protocols = only_if_made_of(value, "https,");
        else if (key == "sip" && fields.address_range.empty())
            fields.address_range = only_if_made_of(value, "0123456789abcdefABCDEF.:-");
    }
    return fields;
}
