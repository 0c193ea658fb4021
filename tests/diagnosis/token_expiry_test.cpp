/*
 * Checks when a download is told that its SAS token runs out too soon, and in which words. The
 * expiry_warning table pins the text for given numbers; the expiry_watch tests pin the state added
 * to it, a single warning and a rate worked out from successive looks. Times are passed in as
 * values, so nothing here waits.
 */
#include "diagnosis/token_expiry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

constexpr int64_t now = 1797401105;  // 2026-12-16 06:05:05 UTC
constexpr uint64_t mib = 1 << 20;

}  // namespace

TEST(ExpiryWarning, WarnsWhenTheTokenRunsOutBeforeTheDownload)
{
    struct expiry_case {
        std::optional<int64_t> expiry;
        uint64_t bytes_left;
        // Bytes per second. Zero or less means no rate is known, which silences the warning unless
        // the token has already expired.
        double rate;
        std::optional<std::string> warning;
    };
    // The limit is exact: 600 MiB at 1 MiB/s take 600 s, so a token with 600 s left passes and one
    // with 599 s warns, its time rounded down to 9 minutes. UINT64_MAX / 1e-300 overflows a double
    // to infinity, so a finite span must stand in: the days and hour expected are those of 1e15 s.
    const expiry_case cases[] = {
        // 600 MiB at 1 MiB/s: 10 minutes, and the token has 4.
        {now + 240, 600 * mib, 1.0 * mib,
         "Warning: the SAS token in VELKIN_SAS_TOKEN expires at 2026-12-16 06:09:05 UTC, in 4 minutes, and at the "
         "current rate this download needs about 10 minutes more; the service will refuse its requests after that."},
        {now + 600, 600 * mib, 1.0 * mib, std::nullopt},  // just in time
        {now + 599, 600 * mib, 1.0 * mib,
         "Warning: the SAS token in VELKIN_SAS_TOKEN expires at 2026-12-16 06:15:04 UTC, in 9 minutes, and at the "
         "current rate this download needs about 10 minutes more; the service will refuse its requests after that."},
        // A trickle that would take longer than any number fits.
        {now + 60, UINT64_MAX, 1e-300,
         "Warning: the SAS token in VELKIN_SAS_TOKEN expires at 2026-12-16 06:06:05 UTC, in 1 minute, and at the "
         "current rate this download needs about 11574074074 days 1 hour more; the service will refuse its requests "
         "after that."},
        {now - 120, 1, 0.0,
         "Warning: the SAS token in VELKIN_SAS_TOKEN expired at 2026-12-16 06:03:05 UTC, 2 minutes ago; the service "
         "will refuse this download's further requests."},
        {now + 240, 600 * mib, 0.0, std::nullopt},  // no rate yet
        {now + 240, 600 * mib, -1.0, std::nullopt},
        {now + 240, 0, 1.0, std::nullopt},          // nothing left
        {now - 120, 0, 1.0, std::nullopt},
        {std::nullopt, 600 * mib, 1.0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expiry_warning(c.expiry, now, c.bytes_left, c.rate), c.warning)
            << (c.expiry ? *c.expiry - now : 0) << " s left, " << c.bytes_left << " bytes at " << c.rate;
}

TEST(ExpiryWatch, WarnsOnce)
{
    expiry_watch watch(now + 240);
    EXPECT_FALSE(watch.check(now, 600 * mib, 0.0));  // the rate is not known yet
    EXPECT_FALSE(watch.check(now, 600 * mib, 10.0 * mib));
    // 600 s needed against 239 s left; the silent checks before must not have used up the one
    // warning.
    EXPECT_TRUE(watch.check(now + 1, 600 * mib, 1.0 * mib));
    EXPECT_FALSE(watch.check(now + 2, 600 * mib, 0.5 * mib));
    // A minute past the expiry, yet the notice of an expired token is held back too.
    EXPECT_FALSE(watch.check(now + 300, 600 * mib, 0.5 * mib));
}

TEST(ExpiryWatch, MeasuresTheRateOnceSettled)
{
    // One download's looks in turn: seconds since the first, bytes done by then.
    struct look {
        int seconds;
        uint64_t done;
        bool warned;
    };
    struct watch_case {
        const char* what;
        uint64_t size;
        std::vector<look> looks;
    };
    // At 1 s the first case already shows 1 MiB/s, too slow for the 239 s left, but no rate counts
    // before 2 s. In the second, 2 MiB in 2 s leave 298 s to go against 238 s; counted from 0 it
    // would look like 151 MiB/s and stay silent.
    const watch_case cases[] = {
        {"1 MiB/s from 2 s on, 598 s to go of 240", 600 * mib, {{0, 0, false}, {1, 1 * mib, false}, {2, 2 * mib, true}}},
        {"measured from the first look, not from 0", 600 * mib, {{0, 300 * mib, false}, {2, 302 * mib, true}}},
        {"fast enough", 600 * mib, {{0, 0, false}, {2, 400 * mib, false}, {3, 401 * mib, false}}},
        {"nothing left", 600 * mib, {{0, 0, false}, {2, 600 * mib, false}}},
        {"warned once", 600 * mib, {{0, 0, false}, {2, 2 * mib, true}, {3, 3 * mib, false}}},
    };
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const auto& c : cases) {
        expiry_watch watch(now + 240);
        // The steady clock serves the rate and the wall clock the expiry, so both advance
        // together.
        for (const look& l : c.looks)
            EXPECT_EQ(watch.observe(start + std::chrono::seconds(l.seconds), now + l.seconds, l.done, c.size).has_value(),
                      l.warned)
                << c.what << ", at " << l.seconds << " s";
    }
}
