/*
 * Checks a comparison that ignores ASCII case and a prompt that repeats its question until it gets
 * an answer it accepts or the input ends. The prompt runs on string streams, so each case fixes
 * both the returned text and everything written on the way.
 */
#include "cli/utils.h"

#include <gtest/gtest.h>

#include <sstream>

struct equal_case {
    const char* a;
    const char* b;
    bool equal;
};

TEST(StringEqual, ComparesWithoutAsciiCase)
{
    // No trimming and no prefix match. The second bytes of é and É, A9 and 89, differ only by 0x20
    // like ASCII letter pairs, so folding must be limited to A-Z.
    const equal_case cases[] = {
        {"Debian", "DEBIAN", true},
        {"debian", "debian ", false},
        {"", "", true},
        {"x64", "X64", true},
        {"\xC3\xA9", "\xC3\x89", false},  // é and É differ beyond ASCII
        {"arm64", "arm6", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(string_equal(c.b, c.a), c.equal) << "not symmetric for \"" << c.a << '"';
    }
}

struct prompt_case {
    const char* what;
    // Empty means free text: any line that is not empty is accepted, even one of spaces.
    std::vector<std::string> answers;
    std::string input;
    // Empty when the input ended first; an empty line asks again instead of being returned.
    std::string returned;
    std::string output;
};

class PromptForParameter : public testing::TestWithParam<prompt_case> {};

TEST_P(PromptForParameter, AsksUntilAnAcceptedAnswer)
{
    const auto& c = GetParam();
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(prompt_for_parameter(in, out, "Enter CPU architecture", c.answers), c.returned);
    EXPECT_EQ(out.str(), c.output);
}

const std::string choice_prompt = "Enter CPU architecture (x64/arm64) : ";
const std::string free_text_prompt = "Enter CPU architecture : ";
// Same order as in choice_prompt, since the prompt joins the answers as given.
const std::vector<std::string> archs = {"x64", "arm64"};

// Each question adds one prompt and each refused line one message, so three wrong answers before
// arm64 make four prompts and three messages. Only the line feed is stripped, which is why "x64\r"
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromptForParameter,
    testing::Values(
        prompt_case{"typed_case_kept", archs, "ARM64\n", "ARM64", choice_prompt},
        prompt_case{"leading_space_refused", archs, " x64\nx64\n", "x64",
                    choice_prompt + "Invalid answer !\n" + choice_prompt},
        prompt_case{"carriage_return_refused", archs, "x64\r\nx64\n", "x64",
                    choice_prompt + "Invalid answer !\n" + choice_prompt},
        prompt_case{"empty_line_reasks_silently", archs, "\nx64\n", "x64", choice_prompt + choice_prompt},
        prompt_case{"three_wrong_then_right", archs, "x86\nubuntu\namd64\narm64\n", "arm64",
                    choice_prompt + "Invalid answer !\n" + choice_prompt + "Invalid answer !\n" + choice_prompt +
                        "Invalid answer !\n" + choice_prompt},
        prompt_case{"input_at_end", archs, "", "", choice_prompt},
        prompt_case{"input_ends_after_wrong_answer", archs, "x86\n", "", choice_prompt + "Invalid answer !\n" + choice_prompt},
        prompt_case{"last_line_without_line_feed", archs, "x64", "x64", choice_prompt},
        prompt_case{"free_text_takes_spaces", {}, "   \n", "   ", free_text_prompt},
        prompt_case{"free_text_skips_empty_line", {}, "\n3 apples\n", "3 apples", free_text_prompt + free_text_prompt}),
    [](const testing::TestParamInfo<prompt_case>& info) { return std::string(info.param.what); });

// A plain TEST can share the fixture's name because the parameterised suite is registered as
// Cases/PromptForParameter.
TEST(PromptForParameter, ShowsEveryAnswerInOrder)
{
    std::istringstream in("debian\n");
    std::ostringstream out;
    prompt_for_parameter(in, out, "Enter OS type", {"windows", "debian", "redhat"});
    EXPECT_EQ(out.str(), "Enter OS type (windows/debian/redhat) : ");
}
