#include "text/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

TEST(ToLower, FoldsAsciiLettersOnly)
{
    EXPECT_EQ(to_lower("CVN-GPU-VEX"), "cvn-gpu-vex");
    EXPECT_EQ(to_lower("A1-_.Z9"), "a1-_.z9");
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": only the T folds
    EXPECT_EQ(to_lower(""), "");
}

TEST(ParseDecimal, TakesWholeUnsignedNumbersOnly)
{
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0}, {"42", 42}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1a", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parse_decimal(text), value) << "'" << text << "'";
}

TEST(FormatBytes, UsesBinaryUnits)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
        {10 * 1024 * 1024, "10.0 MiB"}, {1073741824ull, "1.0 GiB"}, {5ull << 40, "5.0 TiB"}, {5ull << 50, "5120.0 TiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
}
