#include "unpack/entry_methods.h"

#include <gtest/gtest.h>

TEST(EntryMethods, SaysWhichEntriesAreReadAndWhyOthersAreNot)
{
    struct method_case {
        uint16_t method;
        uint16_t flags;
        std::string reason;  // empty: read
    };
    const std::string others = ", which velkin does not read";
    const std::string encrypted = "d/x.bin is encrypted, and velkin does not read encrypted entries";
    const auto method = [&](const std::string& what) { return "d/x.bin is compressed with method " + what + others; };
    const method_case cases[] = {
        {0, 0, ""},
        {8, 0, ""},
        {9, 0, ""},
        {12, 0, ""},
        {8, 0x0808, ""},  // a data descriptor and a UTF-8 name change nothing
        {1, 0, method("1 (shrink)")},
        {2, 0, method("2 (reduce)")},
        {5, 0, method("5 (reduce)")},
        {6, 0, method("6 (implode)")},
        {10, 0, method("10 (PKWARE implode)")},
        {14, 0, method("14 (LZMA)")},
        {18, 0, method("18 (IBM TERSE)")},
        {19, 0, method("19 (IBM LZ77 z)")},
        {20, 0, method("20 (zstd)")},
        {93, 0, method("93 (zstd)")},
        {94, 0, method("94 (MP3)")},
        {95, 0, method("95 (XZ)")},
        {96, 0, method("96 (JPEG)")},
        {97, 0, method("97 (WavPack)")},
        {98, 0, method("98 (PPMd)")},
        {7, 0, method("7")},
        {11, 0, method("11")},
        {65535, 0, method("65535")},
        {0, 1, encrypted},        // traditional PKWARE encryption
        {8, 1 | 0x40, encrypted},  // strong encryption
        {99, 1, encrypted},       // AES
        {99, 0, encrypted},
        {93, 1, encrypted},  // encrypted first: no method could read it
    };
    for (const auto& c : cases) {
        archive_entry entry;
        entry.name = "stored name";
        entry.method = c.method;
        entry.flags = c.flags;
        EXPECT_EQ(is_readable_entry(entry), c.reason.empty()) << c.method << " " << c.flags;
        EXPECT_EQ(unreadable_reason(entry, "d/x.bin"), c.reason) << c.method << " " << c.flags;
    }
}
