#include "cli/console.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(FormatPackageList, NumbersFromOneInATwoWideField)
{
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
    const std::pair<const char*, size_t> cases[] = {
        {"1", 1}, {"7", 7}, {"2 please", 2}, {"  3", 3}, {"+4", 4}, {"\t5\r", 5}, {"007", 7},
        {"0", 0}, {"-1", 0}, {"8", 0}, {"2147483647", 0}, {"-2147483648", 0},
    };
    for (const auto& [answer, number] : cases)
        EXPECT_EQ(package_number(answer, 7), number) << answer;
    for (const char* answer : {"", "two", " x1", "-", "+"}) {
        EXPECT_THROW(package_number(answer, 7), std::invalid_argument) << answer;
    }
    for (const char* answer : {"99999999999", "2147483648", "-2147483649"}) {
        EXPECT_THROW(package_number(answer, 7), std::out_of_range) << answer;
    }
    try {
        package_number("two", 7);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "stoi");
    }
}

