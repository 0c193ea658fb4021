/*
 * Tests for merging byte ranges and for a file that can be read while its bytes are still
 * arriving. One side reports the size and the ranges present through landed, or ends the arrival
 * with complete, abandon or discarded; a reader blocks in wait_for until its bytes are there or
 * the file is given up. The blocking cases run the reader on a second thread and change the file
 * from the test thread.
 */
#include "files/arriving_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(ArrivingFile, MergesRanges)
{
    struct merge_case {
        const char* what;
        std::vector<byte_range> given;
        std::vector<byte_range> merged;
    };
    // Ranges are half-open, so {0, 10} and {10, 20} share no byte yet join, while {0, 10} and {11,
    // 20} leave byte 10 out.
    const merge_case cases[] = {
        {"none", {}, {}},
        {"empty ones dropped", {{5, 5}, {7, 3}}, {}},
        {"out of order", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
        {"touching", {{0, 10}, {10, 20}}, {{0, 20}}},
        {"overlapping and inside", {{0, 15}, {5, 10}, {12, 20}}, {{0, 20}}},
        {"a gap of one byte stays", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_ranges(c.given), c.merged) << c.what;
}

TEST(ArrivingFile, AnswersFromWhatLanded)
{
    arriving_file file;
    file.landed(100, {{0, 10}, {50, 60}, {90, 100}});
    struct ask_case {
        uint64_t offset, length;
        bool ready;           // whether wait_for would say yes at once
        uint64_t landed_end;  // landed_from(offset)
    };
    // An ask is cut at the file's size: {95, 50} needs only 95 to 100. {49, 2} is not ready
    // because byte 49 is absent, though 50 is there.
    const ask_case cases[] = {
        {0, 10, true, 10},     {0, 11, false, 10}, {5, 5, true, 10},    {10, 1, false, 10},
        {50, 10, true, 60},    {49, 2, false, 49}, {95, 50, true, 100}, {100, 5, true, 100},
        {60, 0, true, 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file.landed_from(c.offset), c.landed_end) << c.offset;
        // Nothing else lands here, so waiting on a case that is not ready would block the test.
        if (c.ready) {
            EXPECT_TRUE(file.wait_for(c.offset, c.length)) << c.offset << "+" << c.length;
        }
    }
    // 100 less three landed ranges of 10.
    EXPECT_EQ(file.missing(), 70u);
    EXPECT_EQ(file.size(), std::optional<uint64_t>(100));
}

TEST(ArrivingFile, AWaitEndsWhenItsBytesLandOrNeverWill)
{
    struct wake_case {
        const char* what;
        std::function<void(arriving_file&)> then;
        bool answer;
    };
    // Each landed call gives the whole set, so {20, 30} alone takes back bytes 0 to 20.
    const wake_case cases[] = {
        {"its bytes land", [](arriving_file& f) { f.landed(100, {{0, 40}, {60, 80}}); }, true},
        {"the file is complete", [](arriving_file& f) { f.complete(); }, true},
        {"abandoned", [](arriving_file& f) { f.abandon(); }, false},
        {"landed bytes gone", [](arriving_file& f) { f.landed(100, {{20, 30}}); }, false},
        {"another size", [](arriving_file& f) { f.landed(200, {{0, 200}}); }, false},
        {"thrown away", [](arriving_file& f) { f.discarded(); }, false},
    };
    for (const auto& c : cases) {
        arriving_file file;
        file.landed(100, {{0, 20}, {60, 70}});
        // Asks for 10 to 35, of which 20 to 35 is absent. Declared after file, the future is
        // destroyed first and joins the thread still using it.
        auto waited = std::async(std::launch::async, [&] { return file.wait_for(10, 25); });
        EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << c.what;
        c.then(file);
        ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << c.what;  // only a hang takes that long
        EXPECT_EQ(waited.get(), c.answer) << c.what;
        EXPECT_EQ(file.given_up(), !c.answer) << c.what;
    }
}

TEST(ArrivingFile, WaitsForTheSizeFirst)
{
    arriving_file file;
    // Even an empty read waits until the size is known.
    auto waited = std::async(std::launch::async, [&] { return file.wait_for(0, 0); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(file.missing(), 0u);
    file.landed(10, {});
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(file.missing(), 10u);
}

TEST(ArrivingFile, ThrowingAwayNothingReadCostsNothing)
{
    arriving_file file;
    file.discarded();  // before a byte landed: the download only starts over
    file.landed(30, {{0, 30}});
    EXPECT_FALSE(file.given_up());
    EXPECT_TRUE(file.wait_for(0, 30));

    arriving_file sized;
    sized.landed(30, {});  // no byte yet, but a reader may have taken the size
    sized.discarded();
    EXPECT_TRUE(sized.given_up());

    arriving_file never;
    never.complete();  // complete without a size: there is nothing to read
    EXPECT_FALSE(never.wait_for(0, 0));
}
