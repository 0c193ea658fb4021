#include "text/printable.h"

#include <gtest/gtest.h>

TEST(PrintableName, EscapesWhatATerminalWouldActOn)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"cvn-sdk-lin-x64-1.2.3.zip", "cvn-sdk-lin-x64-1.2.3.zip"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred\x1b[0m.zip", "\\x1b[31mred\\x1b[0m.zip"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"\x0b\x0c\x08\x07", "\\x0b\\x0c\\x08\\x07"},
        {"back\\slash\\x1b", "back\\slash\\x1b"},             // shown as it is
        {" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}", " ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
        {"caf\xc3\xa9-\xe2\x82\xac.zip", "caf\xc3\xa9-\xe2\x82\xac.zip"},  // UTF-8 passes
        {"\xf0\x9f\x93\xa6 \xe4\xb8\xad", "\xf0\x9f\x93\xa6 \xe4\xb8\xad"},  // four- and three-byte UTF-8
        // A terminal acts on these or turns the text around.
        {"\xc2\x9b" "31m", "\\u009b31m"},                             // C1 control sequence introducer
        {"a-\xe2\x80\xaegpj.zip", "a-\\u202egpj.zip"},               // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        // Bytes that are no UTF-8 at all.
        {"\x80\xff", "\\x80\\xff"},
        {"\xc3(", "\\xc3("},                                           // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                                   // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                         // a surrogate
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(printable_name(name), shown) << testing::PrintToString(name);
}

