#include "files/disk_space.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fs = std::filesystem;

TEST(FormatBytes, UsesBinaryUnits)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
        {10 * 1024 * 1024, "10.0 MiB"}, {1073741824ull, "1.0 GiB"}, {5ull << 40, "5.0 TiB"}, {5ull << 50, "5120.0 TiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(FormatSpaceShortfall, NamesTheFolderAndBothSizes)
{
    struct {
        const char* folder;
        uint64_t needed, free;
        const char* message;
    } cases[] = {
        {"/home/u/corvane", 1610612736, 209715200, "Not enough space in /home/u/corvane: 1.5 GiB needed, 200.0 MiB free"},
        {"/tmp/velkin-x1", 1, 0, "Not enough space in /tmp/velkin-x1: 1 B needed, 0 B free"},
        {"/home/u/corvane/", 5ull << 40, 1023, "Not enough space in /home/u/corvane/: 5.0 TiB needed, 1023 B free"},
        {"rel dir", 1025, 1024, "Not enough space in rel dir: 1.0 KiB needed, 1.0 KiB free"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_space_shortfall(c.folder, c.needed, c.free), c.message);
}

TEST(EnsureSpace, ComparesWithTheFreeSpaceOfTheFolder)
{
    scoped_temp_dir tmp;
    const uint64_t too_much = UINT64_MAX / 2;  // 8 EiB: no file system here has it
    // A folder not made yet is checked on the file system that will hold it.
    for (const fs::path& folder : {tmp.path(), tmp.path() / "not" / "made" / "yet"}) {
        EXPECT_NO_THROW(ensure_space(folder, 0)) << folder;
        EXPECT_NO_THROW(ensure_space(folder, 1)) << folder;
        const std::string message = failure_of([&] { ensure_space(folder, too_much); });
        const std::string start = "Not enough space in " + folder.string() + ": 8388608.0 TiB needed, ";
        EXPECT_EQ(message.substr(0, start.size()), start) << message;
        EXPECT_EQ(message.substr(message.size() - 5), " free") << message;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "not"));
}

TEST(EnsureSpace, FreeSpaceThatCannotBeReadIsNoError)
{
    // A name longer than the system takes: statvfs fails with ENAMETOOLONG.
    scoped_temp_dir tmp;
    const fs::path folder = tmp.path() / std::string(5000, 'n');
    EXPECT_NO_THROW(ensure_space(folder, UINT64_MAX / 2));
}
