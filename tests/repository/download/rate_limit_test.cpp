#include "repository/download/rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using clock = rate_limit::clock;
using std::chrono::milliseconds;

const clock::time_point start{};

}  // namespace

TEST(RateLimit, TakesNoMoreThanTheRateAllowedSinceTheStart)
{
    struct step {
        int at_ms;
        size_t size;
        bool taken;
    };
    // 100,000 bytes a second: 100 bytes a millisecond; the bucket holds a
    // tenth of a second's worth, or the piece asked for when it is larger.
    const step steps[] = {
        {0, 1, false},            // empty at the start: no burst
        {10, 1000, true},         // 1,000 bytes filled in
        {10, 1, false},
        {30, 1500, true},         // 2,000 in, 1,500 taken
        {30, 600, false},         // 500 left
        {31, 600, true},
        {2000, 10000, true},      // after a long pause, a tenth of a second's worth only
        {2000, 1, false},
        {2100, 16384, false},     // a piece above the depth waits until it fits whole
        {2164, 16384, true},
    };
    rate_limit limit(100000, start);
    for (const auto& s : steps)
        EXPECT_EQ(limit.take(s.size, start + milliseconds(s.at_ms)), s.taken) << s.at_ms << " ms, " << s.size;
}

TEST(RateLimit, SaysWhenAPieceFits)
{
    struct fit_case {
        size_t size;
        double after_ms;  // since the piece before was taken
    };
    const fit_case cases[] = {{1000, 10}, {16384, 163.84}, {5, 0.05}};
    rate_limit limit(100000, start);
    clock::time_point last = start;
    for (const auto& c : cases) {
        const clock::time_point at = limit.ready_at(c.size);
        const double waited_ms = std::chrono::duration<double, std::milli>(at - last).count();
        EXPECT_NEAR(waited_ms, c.after_ms, 0.001) << c.size;
        EXPECT_FALSE(limit.take(c.size, at - milliseconds(1))) << c.size;
        EXPECT_TRUE(limit.take(c.size, at)) << c.size;
        last = at;
    }
}

TEST(RateLimit, StreamsGreedyForBytesStayUnderTheCap)
{
    // Eight streams asking for 16 KiB each whenever they are told they fit:
    // by every moment, no more than the rate times the time since the start.
    constexpr uint64_t rate = 1 << 20;
    rate_limit limit(rate, start);
    uint64_t taken = 0;
    clock::time_point now = start;
    for (int round = 0; round < 2000; ++round) {
        for (int stream = 0; stream < 8; ++stream)
            if (limit.take(16384, now))
                taken += 16384;
        const double seconds = std::chrono::duration<double>(now - start).count();
        ASSERT_LE(static_cast<double>(taken), rate * seconds + 1e-6) << round;
        now = limit.ready_at(16384);
    }
    // And it is not starved either: the cap is reached.
    EXPECT_GE(static_cast<double>(taken), rate * std::chrono::duration<double>(now - start).count() - 2 * 16384);
}

TEST(RateLimit, GivesEachStreamAtLeast64KiBASecond)
{
    struct share_case {
        uint64_t rate;
        int streams;
        int expected;
    };
    const share_case cases[] = {
        {16 << 10, 16, 1},
        {127 << 10, 16, 1},
        {128 << 10, 16, 2},
        {1 << 20, 16, 16},
        {1 << 20, 4, 4},
        {uint64_t{1} << 40, 32, 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rate_limit::streams_for(c.rate, c.streams), c.expected) << c.rate << " " << c.streams;
}
