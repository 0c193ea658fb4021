#include "repository/headers.h"

#include <gtest/gtest.h>

TEST(AddHeaderLine, KeepsNamesInLowerCaseAndValuesTrimmed)
{
    struct line_case {
        const char* line;
        bool added;
        const char* name;
        const char* value;
    };
    const line_case cases[] = {
        {"Content-Range: bytes 0-3/10\r\n", true, "content-range", "bytes 0-3/10"},
        {"ETag:\t\"0x8DC1\"  \r\n", true, "etag", "\"0x8DC1\""},
        {"x-ms-error-code:AuthorizationFailure\n", true, "x-ms-error-code", "AuthorizationFailure"},
        {"Empty:\r\n", true, "empty", ""},
        {"Date: Tue, 15 Dec 2026 13:30:56 GMT\r\n", true, "date", "Tue, 15 Dec 2026 13:30:56 GMT"},
        {"no colon here\r\n", false, "", ""},
        {": no name\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        header_map headers;
        EXPECT_EQ(add_header_line(c.line, headers), c.added) << c.line;
        if (c.added) {
            EXPECT_EQ(header_value(headers, c.name), c.value) << c.line;
        } else {
            EXPECT_TRUE(headers.empty()) << c.line;
        }
    }
    header_map later;
    add_header_line("ETag: one\r\n", later);
    add_header_line("etag: two\r\n", later);
    EXPECT_EQ(header_value(later, "etag"), "two");
    EXPECT_EQ(header_value(later, "missing"), "");
}
