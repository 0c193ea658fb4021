#include "text/dates.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>

struct date_case {
    const char* text;
    std::optional<int64_t> seconds;
};

TEST(ParseRfc1123, ReadsUtcSecondsWhateverTheLocale)
{
    // The process's own time zone and locale must not matter.
    ::setenv("TZ", "Asia/Kolkata", 1);
    std::setlocale(LC_ALL, "");
    const date_case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 15 Dec 2026 13:30:56 GMT", 1797341456},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Thu, 01 Jan 1970 00:00:00 UTC", std::nullopt},
        {"Tue, 15 Dez 2026 13:30:56 GMT", std::nullopt},
        {"Tue, 29 Feb 2027 12:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 13:30:56 GMT ", std::nullopt},
        {"Tue 15 Dec 2026 13:30:56 GMT", std::nullopt},
        {"2026-12-15T13:30:56Z", std::nullopt},
        {"Tue, 1a Dec 2026 13:30:56 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc1123(c.text), c.seconds) << c.text;
    ::unsetenv("TZ");
    std::setlocale(LC_ALL, "C");
}

TEST(FormatRfc1123, RoundTripsThroughTheParser)
{
    for (long long t : {0LL, 1797341456LL, 951782400LL, 4102444799LL}) {
        EXPECT_EQ(parse_rfc1123(format_rfc1123(t)), t) << format_rfc1123(t);
    }
    EXPECT_EQ(format_rfc1123(1797341456), "Tue, 15 Dec 2026 13:30:56 GMT");
}
