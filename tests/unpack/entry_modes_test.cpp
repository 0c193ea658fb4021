#include "unpack/entry_modes.h"

#include "support/zip_builder.h"

#include <gtest/gtest.h>

namespace {

archive_entry made_on(unsigned host, uint32_t external_attributes)
{
    archive_entry entry;
    entry.name = "x";
    entry.version_made_by = static_cast<uint16_t>(host << 8 | 20);
    entry.external_attributes = external_attributes;
    return entry;
}

}  // namespace

// As unzip 6.0 reads them on Linux (each row was checked against it).
TEST(PermissionBits, FromTheModesOfSystemsThatKeepThem)
{
    struct mode_case {
        const char* what;
        unsigned host;
        uint32_t attributes;
        std::optional<unsigned> bits;
    };
    const mode_case cases[] = {
        {"Unix, executable", 3, unix_attributes(0100755), 0755},
        {"Unix, set-user-id dropped", 3, unix_attributes(0104755), 0755},
        {"Unix, set-group-id and sticky dropped", 3, unix_attributes(0103775), 0775},
        {"Unix, read-only", 3, unix_attributes(0100444) | 1, 0444},
        {"Unix, no permission at all", 3, unix_attributes(0100000), 0},
        {"Unix, no mode: a new file's", 3, 1, std::nullopt},
        {"VMS", 2, unix_attributes(0100750), 0750},
        {"Atari", 5, unix_attributes(0100700), 0700},
        {"QDOS", 12, unix_attributes(0100755), 0755},
        {"Acorn", 13, unix_attributes(0100755), 0755},
        {"BeOS", 16, unix_attributes(0100755), 0755},
        {"Tandem", 17, unix_attributes(0100755), 0755},
        {"THEOS", 18, unix_attributes(0100755), 0755},
        {"AtheOS", 30, unix_attributes(0100755), 0755},
        {"FAT, a mode agreeing with the DOS attributes", 0, unix_attributes(0100644), 0644},
        {"FAT, read-only both ways", 0, unix_attributes(0100444) | 1, 0444},
        {"FAT, an executable mode the DOS attributes do not say", 0, unix_attributes(0100755), std::nullopt},
        {"FAT, writable yet marked read-only", 0, unix_attributes(0100644) | 1, std::nullopt},
        {"FAT, DOS attributes only", 0, 0x20, std::nullopt},
        {"NTFS", 11, unix_attributes(0100755), std::nullopt},
        {"VFAT", 14, unix_attributes(0100644), std::nullopt},
        {"OS/2 HPFS", 6, unix_attributes(0100755), std::nullopt},
        {"Macintosh", 7, unix_attributes(0100755), std::nullopt},
        {"OS X", 19, unix_attributes(0100755), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permission_bits(made_on(c.host, c.attributes)), c.bits) << c.what;
}

TEST(IsSymbolicLink, TheLinkTypeFromSystemsWhoseLinksUnzipRestores)
{
    struct link_case {
        unsigned host;
        uint32_t mode;
        bool link;
    };
    const link_case cases[] = {
        {3, 0120777, true},  {2, 0120777, true},  {5, 0120777, true},   {16, 0120777, true}, {30, 0120777, true},
        {3, 0100777, false}, {3, 0140777, false}, {3, 0, false},        {0, 0120777, false}, {11, 0120777, false},
        {12, 0120777, false}, {13, 0120777, false}, {17, 0120777, false}, {19, 0120777, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_symbolic_link(made_on(c.host, unix_attributes(c.mode))), c.link) << c.host << " " << std::oct << c.mode;
}
