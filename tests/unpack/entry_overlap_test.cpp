#include "unpack/entry_overlap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

TEST(CheckOverlaps, FromTheCentralDirectoryAlone)
{
    struct overlap_case {
        const char* what;
        std::vector<entry_span> spans;  // local header offset, compressed size
        uint64_t directory_start;
        std::vector<bool> overlapping;
        std::vector<uint64_t> limits;
    };
    const overlap_case cases[] = {
        {"one after the other", {{0, 10}, {50, 20}, {100, 0}}, 200, {false, false, false}, {50, 100, 200}},
        // Names, extra fields and data descriptors take room the central
        // directory does not count: only the least an entry takes is checked.
        {"with room to spare", {{0, 10}, {1000, 20}}, 5000, {false, false}, {1000, 5000}},
        {"listed out of file order", {{100, 0}, {0, 10}, {50, 20}}, 200, {false, false, false}, {200, 50, 100}},
        {"two entries over one local header", {{0, 10}, {0, 10}}, 200, {false, true}, {200, 200}},
        {"a later one over an earlier local header", {{50, 10}, {0, 10}, {50, 10}}, 200, {false, false, true},
         {200, 50, 200}},
        {"a local header inside the data before it", {{0, 100}, {60, 10}}, 200, {false, true}, {60, 200}},
        {"listed first, the one before it in the file reaching over it", {{60, 10}, {0, 100}}, 200, {false, true},
         {200, 60}},
        {"just room for a bare header and the data", {{0, 20}, {50, 10}}, 90, {false, false}, {50, 90}},
        {"one byte short of that", {{0, 21}, {50, 10}}, 90, {false, true}, {50, 90}},
        {"the last one reaching into the central directory", {{0, 10}, {50, 100}}, 100, {false, true}, {50, 100}},
        {"a local header past the central directory", {{0, 10}, {500, 0}}, 100, {false, true}, {100, 100}},
        {"a size that would wrap", {{0, UINT64_MAX}, {50, 0}}, 100, {false, true}, {50, 100}},
        {"nothing", {}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        const overlap_check check = check_overlaps(c.spans, c.directory_start);
        EXPECT_EQ(check.overlapping, c.overlapping) << c.what;
        EXPECT_EQ(check.data_limits, c.limits) << c.what;
    }
}

TEST(DataFit, EndsByTheLimit)
{
    EXPECT_TRUE(data_fit(40, 10, 50));
    EXPECT_TRUE(data_fit(50, 0, 50));
    EXPECT_FALSE(data_fit(41, 10, 50));
    EXPECT_FALSE(data_fit(51, 0, 50));
    EXPECT_FALSE(data_fit(10, UINT64_MAX, 50));
}

TEST(CheckOverlaps, ManyEntriesOverOneLocalHeader)
{
    // The shape of an overlap zip bomb's central directory; read in one pass
    // of the sorted offsets, not entry against entry.
    const std::vector<entry_span> spans(300000, entry_span{0, 10});
    const overlap_check check = check_overlaps(spans, 1000);
    EXPECT_FALSE(check.overlapping[0]);
    EXPECT_EQ(std::count(check.overlapping.begin(), check.overlapping.end(), true), 299999);
}
