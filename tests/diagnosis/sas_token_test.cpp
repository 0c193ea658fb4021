/*
 * Table-driven checks of how a SAS token is picked apart: date text to seconds since 1970, percent
 * escapes to plain characters, and the whole token to a sas_fields_t. The first two tests call the
 * helpers directly; the other three go through read_sas_fields, whose expected values show both
 * steps at work, as se=2026-12-16T07%3A05%3A01Z must come out as a number. The tests share only
 * the december_16 constant and can run in any order. Bad input is expected to give an empty value
 * or a flag.
 */
#include "diagnosis/sas_token.h"

#include <gtest/gtest.h>

namespace {

// 2026-12-16T07:05:01Z and friends, counted by hand from 2026-01-01 (day 20454).
constexpr int64_t december_16 = (20454 + 349) * 86400LL;

}  // namespace

TEST(ParseSasTime, TakesTheFormsTheServiceAccepts)
{
    struct time_case {
        const char* text;
        // Optional, because 0 is a valid answer: 1970-01-01T00:00:00Z must give 0, while a refused
        // text gives nullopt.
        std::optional<int64_t> expected;
    };
    // A fraction is cut off, not rounded: 23:59:59.9 stays at second 86399, where rounding up
    // would land on the next day. A time needs its closing Z, but a date alone stands for
    // midnight.
    const time_case cases[] = {
        {"2026-12-16", december_16},
        {"2026-12-16T07:05Z", december_16 + 7 * 3600 + 5 * 60},
        {"2026-12-16T07:05:01Z", december_16 + 7 * 3600 + 5 * 60 + 1},
        {"2026-12-16T07:05:01.1234567Z", december_16 + 7 * 3600 + 5 * 60 + 1},
        {"2026-12-16T23:59:59.9Z", december_16 + 86399},
        {"1970-01-01T00:00:00Z", 0},
        {"2028-02-29", (20454 + 365 + 365 + 31 + 28) * 86400LL},
        // Not a form the service takes, or not a time at all.
        {"2027-02-29", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-12-32", std::nullopt},
        {"2026-12-16T24:00Z", std::nullopt},
        {"2026-12-16T07:60Z", std::nullopt},
        {"2026-12-16T07:05:60Z", std::nullopt},
        {"2026-12-16T07:05", std::nullopt},
        {"2026-12-16T07:05:01", std::nullopt},
        {"2026-12-16T07:05:01+01:00", std::nullopt},
        {"2026-12-16T07:05:01.Z", std::nullopt},
        {"2026-12-16T07:05:01.12aZ", std::nullopt},
        {"2026-12-16 07:05:01Z", std::nullopt},
        {"2026-1-16", std::nullopt},
        {"16/12/2026", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sas_time(c.text), c.expected) << c.text;
}

TEST(PercentDecode, DecodesEscapesOnly)
{
    // Hex digits count in either case, and a plus sign stays a plus, unlike in form decoding. A
    // broken escape is kept as it stands and reading goes on behind it, so %zz%41 gives %zzA.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-16T07%3A05%3A01Z", "2026-12-16T07:05:01Z"},
        {"https%2Chttp", "https,http"},
        {"https%2chttp", "https,http"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode(c.first), c.second) << c.first;
}

TEST(ReadSasFields, ReadsEachFieldOfTheToken)
{
    struct token_case {
        const char* token;
        // Filled by position, so reordering the members of sas_fields_t would shift these values.
        // The rows stop at has_signature; the flags checked in the later tests are not given here.
        sas_fields_t expected;
    };
    // 07:05:01 is 25200 + 300 + 1 = 25501 seconds into the day.
    const int64_t expiry = december_16 + 7 * 3600 + 5 * 60 + 1;
    const int64_t start = december_16 + 6 * 3600 + 1;
    // Keys match in lower case only, and empty pieces between ampersands are skipped. A refused
    // value is dropped whole, not trimmed: sp=r%0A%1B%5B2J leaves permissions empty rather than
    // "r".
    const token_case cases[] = {
        // As the storage SDK makes them (Azurite's seed script).
        {"sv=2025-11-05&spr=https%2Chttp&st=2026-12-16T06%3A00%3A01Z&se=2026-12-16T07%3A05%3A01Z&sr=c&sp=rl"
         "&sig=AbC%2Bd%2F%3D",
         {expiry, start, "rl", "c", "https,http", "", true}},
        {"?sv=2025-11-05&se=2026-12-16T07%3A05%3A01Z&sr=b&sp=r&sip=10.1.2.3-10.1.2.9&spr=https&sig=x",
         {expiry, std::nullopt, "r", "b", "https", "10.1.2.3-10.1.2.9", true}},
        // Written by hand: unescaped colons, a date alone, an IPv6 address.
        {"se=2026-12-16&st=2026-12-16T06:00:01Z&sp=racwdl&sr=c&sip=fe80::1&sig=x",
         {december_16, start, "racwdl", "c", "", "fe80::1", true}},
        // Cut at the first "&" by an unquoted shell word: no signature.
        {"sv=2025-11-05", {std::nullopt, std::nullopt, "", "", "", "", false}},
        {"sp=rl&sig=", {std::nullopt, std::nullopt, "rl", "", "", "", false}},
        {"sp=rl&sig", {std::nullopt, std::nullopt, "rl", "", "", "", false}},
        // An unreadable time is as good as none; the first of two counts.
        {"se=tomorrow&st=2026-12-16T06%3A00%3A01Z&st=2026-12-16&sig=x",
         {std::nullopt, start, "", "", "", "", true}},
        // A value with what the service never puts there is not kept.
        {"sp=r%0A%1B%5B2J&sr=c%20&spr=ftp&sip=10.0.0.1%3Bx&sig=x",
         {std::nullopt, std::nullopt, "", "", "", "", true}},
        {"SE=2026-12-16&Sp=rl&sig=x", {std::nullopt, std::nullopt, "", "", "", "", true}},
        {"", {std::nullopt, std::nullopt, "", "", "", "", false}},
        {"&&=&sp=l&", {std::nullopt, std::nullopt, "l", "", "", "", false}},
    };
    for (const auto& c : cases) {
        const sas_fields_t fields = read_sas_fields(c.token);
        // Names the token in a failure of any comparison below, which would otherwise not tell the
        // row.
        SCOPED_TRACE(c.token);
        EXPECT_EQ(fields.expiry, c.expected.expiry);
        EXPECT_EQ(fields.start, c.expected.start);
        EXPECT_EQ(fields.permissions, c.expected.permissions);
        EXPECT_EQ(fields.resource, c.expected.resource);
        EXPECT_EQ(fields.protocols, c.expected.protocols);
        EXPECT_EQ(fields.address_range, c.expected.address_range);
        EXPECT_EQ(fields.has_signature, c.expected.has_signature);
    }
}

TEST(ReadSasFields, TellsACharacterThatIsNeverPartOfAToken)
{
    // std::string rather than const char*, since one row holds a NUL: its length of 14 counts the
    // 13 visible characters and the NUL, which a C string would lose.
    const std::pair<std::string, bool> cases[] = {
        {"sp=rl&sig=AbC%2B", false},
        {"sp=rl&sig=AbC%2B ", true},
        {"sp=rl&sig=AbC%2B\n", true},
        {"sp=rl&sig=AbC%2B\r", true},
        {"sp=rl\t&sig=AbC%2B", true},
        {"\x1b[2Jsp=rl&sig=AbC%2B", true},  // an escape sequence pasted along
        {std::string("sp=rl&sig=AbC\0", 14), true},
        {"sp=rl&sig=AbC\x7f", true},
        {"sp=rl&sig=\xC3\xA9", false},  // not a token's, but no control character: the service tells
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_sas_fields(c.first).has_blank, c.second) << testing::PrintToString(c.first);
}

TEST(ReadSasFields, TellsAWholeUrlAndAQuestionMarkTooMany)
{
    const struct {
        std::string token;
        bool is_url, extra_question;
    } cases[] = {
        {"sv=2025-11-05&sp=rl&sig=x", false, false},
        {"?sv=2025-11-05&sp=rl&sig=x", false, false},  // the one "?" the credential takes off
        {"https://acct.blob.core.windows.net/licensed-no-encrypt?sv=2025-11-05&sig=x", true, false},
        {"HTTPS://acct.blob.core.windows.net/?sv=1&sig=x", true, false},
        {"http://127.0.0.1:10000/acct/licensed-no-encrypt?sv=1&sig=x", true, false},
        {"?https://acct.blob.core.windows.net/?sv=1&sig=x", true, false},
        {"??sv=2025-11-05&sp=rl&sig=x", false, true},
        {"???sv=1", false, true},
        {"https:/acct?sv=1", false, false},
        {"httpsx://a?sv=1", false, false},
        {"sv=1&u=https://x&sig=x", false, false},
        {"", false, false},
        {"?", false, false},
    };
    for (const auto& c : cases) {
        const sas_fields_t fields = read_sas_fields(c.token);
        EXPECT_EQ(fields.is_url, c.is_url) << c.token;
        EXPECT_EQ(fields.extra_question, c.extra_question) << c.token;
    }
}
