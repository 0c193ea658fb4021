/*
 * Pins the literal text of a package list, as a numbered list and as tab-separated lines, and how
 * a typed answer becomes a number from that list. Control characters in a name must come out
 * escaped in both forms, so a name cannot alter the layout. The tab-separated line is checked by a
 * parameterised suite with one labelled case per name, time or size.
 */
#include "cli/console.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>

TEST(FormatPackageList, NumbersFromOneInATwoWideField)
{
    // A hundred entries reach the point where the field overflows: 1 is padded to [ 1], 10 fills
    // both columns, and 100 widens the bracket instead of being cut.
    std::vector<package_entry_t> packages;
    for (int i = 1; i <= 100; ++i)
        packages.push_back({"p" + std::to_string(i), i});
    const std::string text = format_package_list(packages);
    EXPECT_EQ(text.rfind("\nThe following  packages are available :\n[ 1] p1\n[ 2] p2\n[ 3] p3\n", 0), 0u);
    EXPECT_NE(text.find("\n[ 9] p9\n[10] p10\n"), std::string::npos);
    EXPECT_NE(text.find("\n[99] p99\n[100] p100\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(FormatPackageList, ANameCannotForgeALine)
{
    const std::vector<package_entry_t> packages = {{"cvn-sdk-lin-x64-1.zip\n[ 9] fake.zip", 1},
                                                   {"\x1b]0;title\x07\x1b[2Jcvn-sdk-lin-x64-2.zip", 2}};
    EXPECT_EQ(format_package_list(packages),
              "\nThe following  packages are available :\n"
              "[ 1] cvn-sdk-lin-x64-1.zip\\n[ 9] fake.zip\n"
              "[ 2] \\x1b]0;title\\x07\\x1b[2Jcvn-sdk-lin-x64-2.zip\n");
}

TEST(PackageNumber, ReadsTheAnswerLikeStoi)
{
    // With 7 packages, 1 to 7 come back as they are; 0, -1 and 8 parse but are out of range and
    // give 0. Text after the digits is ignored, so "2 please" is 2.
    const std::pair<const char*, size_t> cases[] = {
        {"1", 1}, {"7", 7}, {"2 please", 2}, {"  3", 3}, {"+4", 4}, {"\t5\r", 5}, {"007", 7},
        {"0", 0}, {"-1", 0}, {"8", 0}, {"2147483647", 0}, {"-2147483648", 0},
    };
    for (const auto& [answer, number] : cases)
        EXPECT_EQ(package_number(answer, 7), number) << answer;
    for (const char* answer : {"", "two", " x1", "-", "+"}) {
        EXPECT_THROW(package_number(answer, 7), std::invalid_argument) << answer;
    }
    // One step past the int limits throws, whereas 2147483647 and -2147483648 above still parse
    // and yield 0.
    for (const char* answer : {"99999999999", "2147483648", "-2147483649"}) {
        EXPECT_THROW(package_number(answer, 7), std::out_of_range) << answer;
    }
    try {
        package_number("two", 7);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "stoi");
    }
}


struct script_line_case {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* what;
    std::string name;
    int64_t time;
    // Empty prints as "-", which keeps it apart from a blob of 0 bytes.
    std::optional<uint64_t> size;
    std::string line;
};

// GoogleTest prints parameters through this; without it a failure would show the struct as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const script_line_case& c)
{
    return out << c.what;
}

class ScriptListLine : public testing::TestWithParam<script_line_case> {};

TEST_P(ScriptListLine, NameTimeAndSizeSplitByTabs)
{
    const auto& c = GetParam();
    listed_package_t package{{c.name, c.time}, {}};
    package.facts.size = c.size;
    EXPECT_EQ(script_list_line(package), c.line);
}

// Times are seconds since 1970 in UTC. 951782400 is 11016 whole days and lands on 29 February
// 2000; one second less is still the 28th. -1 must give 23:59:59 of the day before, so days round
// down, not towards zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptListLine,
    testing::Values(
        script_line_case{"listed_blob", "cvn-sdk-deb-amd64.zip", 1797341456, 123456, "cvn-sdk-deb-amd64.zip\t2026-12-15T13:30:56Z\t123456\n"},
        script_line_case{"empty_blob", "a.zip", 0, 0, "a.zip\t1970-01-01T00:00:00Z\t0\n"},
        script_line_case{"directory_has_no_size", "cvn-sdk-deb-amd64/", 1797341456, std::nullopt,
                         "cvn-sdk-deb-amd64/\t2026-12-15T13:30:56Z\t-\n"},
        script_line_case{"beyond_32_bits", "big.zip", 1797341456, 5368709120ull, "big.zip\t2026-12-15T13:30:56Z\t5368709120\n"},
        script_line_case{"leap_day", "a", 951782400, 1, "a\t2000-02-29T00:00:00Z\t1\n"},
        script_line_case{"eve_of_leap_day", "a", 951782399, 1, "a\t2000-02-28T23:59:59Z\t1\n"},
        script_line_case{"end_of_leap_day", "a", 1709251199, 1, "a\t2024-02-29T23:59:59Z\t1\n"},
        script_line_case{"before_1970", "a", -1, 1, "a\t1969-12-31T23:59:59Z\t1\n"},
        script_line_case{"year_one_padded", "a", -62135596800, 1, "a\t0001-01-01T00:00:00Z\t1\n"},
        script_line_case{"last_second_of_9999", "a", 253402300799, 1, "a\t9999-12-31T23:59:59Z\t1\n"},
        // A tab or a line feed in a name cannot add a column or a line.
        script_line_case{"tab_and_line_feed", "a\tb\nc.zip", 0, 1, "a\\tb\\nc.zip\t1970-01-01T00:00:00Z\t1\n"},
        script_line_case{"escape_sequence", "\x1b[2Ja.zip", 0, 1, "\\x1b[2Ja.zip\t1970-01-01T00:00:00Z\t1\n"},
        script_line_case{"utf8_and_spaces_kept", "caf\xc3\xa9 1.zip", 0, 1, "caf\xc3\xa9 1.zip\t1970-01-01T00:00:00Z\t1\n"}),
    [](const testing::TestParamInfo<script_line_case>& info) { return std::string(info.param.what); });

TEST(FormatScriptList, OneLinePerEntryInListOrderAndNothingForNone)
{
    EXPECT_EQ(format_script_list({}), "");
    // Duplicates (a name under two stems) stay, as in the numbered list.
    const std::vector<listed_package_t> packages = {
        {{"b.zip", 60}, {}}, {{"cvn-sdk-cvn-gpu-base.zip", 3600}, {}}, {{"cvn-sdk-cvn-gpu-base.zip", 3600}, {}}};
    EXPECT_EQ(format_script_list(packages), "b.zip\t1970-01-01T00:01:00Z\t-\n"
                                            "cvn-sdk-cvn-gpu-base.zip\t1970-01-01T01:00:00Z\t-\n"
                                            "cvn-sdk-cvn-gpu-base.zip\t1970-01-01T01:00:00Z\t-\n");
}
