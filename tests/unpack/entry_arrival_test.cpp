#include "unpack/entry_arrival.h"

#include <gtest/gtest.h>

#include <vector>

TEST(EntryArrival, LetsEachEntryGoOnceAllItsBytesLandedInAnyOrder)
{
    struct step {
        std::vector<byte_range> landed;  // every range landed so far; empty: only ask again
        std::vector<size_t> released;
        bool all;
    };
    struct arrival_case {
        const char* what;
        std::vector<byte_range> extents;  // by entry
        std::vector<step> steps;
    };
    const arrival_case cases[] = {
        {"front to back",
         {{0, 10}, {10, 20}, {20, 30}},
         {{{{0, 15}}, {0}, false}, {{{0, 30}}, {1, 2}, true}}},
        {"the last one first",
         {{0, 10}, {10, 20}, {20, 30}},
         {{{{20, 30}}, {2}, false}, {{{0, 10}, {20, 30}}, {0}, false}, {{}, {}, false}, {{{0, 30}}, {1}, true}}},
        {"listed out of file order",
         {{20, 30}, {0, 10}, {10, 20}},
         {{{{0, 20}}, {1, 2}, false}, {{{0, 30}}, {0}, true}}},
        {"an entry over a gap waits for it",
         {{0, 10}, {10, 30}},
         {{{{0, 12}, {15, 30}}, {0}, false}, {{{0, 30}}, {1}, true}}},
        {"regions landing apart and then joining",
         {{0, 5}, {5, 10}, {10, 15}, {15, 20}},
         {{{{5, 10}, {15, 20}}, {1, 3}, false}, {{{0, 20}}, {0, 2}, true}}},
        {"nothing to wait for goes at once", {{0, 10}, {7, 7}}, {{{}, {1}, false}, {{{0, 10}}, {0}, true}}},
    };
    for (const auto& c : cases) {
        arriving_file file;
        entry_arrival arrival(file, c.extents.size(), [&c](size_t index) { return c.extents[index]; });
        for (size_t k = 0; k < c.steps.size(); ++k) {
            const step& s = c.steps[k];
            if (!s.landed.empty())
                file.landed(30, s.landed);
            std::vector<size_t> released;
            EXPECT_EQ(arrival.release(released), s.all) << c.what << ", step " << k;
            EXPECT_EQ(released, s.released) << c.what << ", step " << k;
        }
    }
}

TEST(EntryArrival, OnceTheFileIsSettledEveryEntryLeftGoes)
{
    for (const bool complete : {true, false}) {
        arriving_file file;
        const std::vector<byte_range> extents = {{0, 10}, {10, 20}};
        entry_arrival arrival(file, extents.size(), [&](size_t index) { return extents[index]; });
        file.landed(20, {{0, 10}});
        std::vector<size_t> released;
        EXPECT_FALSE(arrival.release(released));
        EXPECT_EQ(released, std::vector<size_t>{0});
        if (complete)
            file.complete();
        else
            file.abandon();  // its reads then fail, each telling why
        released.clear();
        EXPECT_TRUE(arrival.release(released)) << complete;
        EXPECT_TRUE(released.empty()) << complete;  // not one by one: all of them at once
    }
}
