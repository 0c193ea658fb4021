#include "unpack/ordered_pool.h"

#include "support/checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using abandoned_fn = const std::function<bool()>&;

// Spins until abandoned() says true; false if that never came within a
// minute (only a hang takes that long).
bool wait_to_be_abandoned(abandoned_fn abandoned)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!abandoned()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(RunInOrder, RunsEveryIndexOnceOnItsOwnWorkers)
{
    for (unsigned threads : {1u, 2u, 4u}) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{300}}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<bool> worker_in_range{true};
            run_in_order(count, threads, {}, [&](unsigned worker, size_t index, abandoned_fn) {
                worker_in_range = worker_in_range && worker < threads;
                ++runs[index];
            });
            for (size_t i = 0; i < count; ++i)
                EXPECT_EQ(runs[i], 1) << "index " << i << " of " << count << " on " << threads << " threads";
            EXPECT_TRUE(worker_in_range);
        }
    }
    EXPECT_GE(pool_size(8), 1u);
    EXPECT_LE(pool_size(8), 8u);
    EXPECT_EQ(pool_size(1), 1u);
}

TEST(RunInOrder, RethrowsTheLowestFailingIndex)
{
    struct failing_case {
        const char* what;
        std::vector<std::pair<size_t, int>> failing;  // index, milliseconds before it throws
        std::string thrown;
    };
    const failing_case cases[] = {
        {"one", {{7, 0}}, "7"},
        {"the first in time is not the first in order", {{3, 200}, {10, 0}, {11, 0}}, "3"},
        {"the first index", {{0, 50}, {1, 0}}, "0"},
        {"the last index", {{39, 0}}, "39"},
    };
    for (const auto& c : cases) {
        std::mutex lock;
        std::set<size_t> ran;
        const std::string thrown = failure_of([&] {
            run_in_order(40, 4, {}, [&](unsigned, size_t index, abandoned_fn) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    ran.insert(index);
                }
                for (const auto& [failing, delay] : c.failing) {
                    if (failing == index) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                        throw std::runtime_error(std::to_string(index));
                    }
                }
            });
        });
        EXPECT_EQ(thrown, c.thrown) << c.what;
        // Everything before the failure ran, as it would have one by one.
        for (size_t i = 0; i < std::stoul(c.thrown); ++i)
            EXPECT_EQ(ran.count(i), 1u) << c.what << ": index " << i;
    }
}

TEST(RunInOrder, AFailureAbandonsTheLaterIndicesStillRunning)
{
    std::atomic<bool> later_abandoned{false}, earlier_abandoned{false};
    const std::string thrown = failure_of([&] {
        run_in_order(3, 3, {}, [&](unsigned, size_t index, abandoned_fn abandoned) {
            if (index == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                earlier_abandoned = abandoned();
            } else if (index == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("index 1");
            } else {
                later_abandoned = wait_to_be_abandoned(abandoned);
            }
        });
    });
    EXPECT_EQ(thrown, "index 1");
    EXPECT_TRUE(later_abandoned);
    EXPECT_FALSE(earlier_abandoned);  // before the failure: its outcome still counts
}

TEST(RunInOrder, AStopAbandonsEverythingAndIsAskedOnTheCallingThreadOnly)
{
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> asked_elsewhere{false}, all_abandoned{true};
    std::atomic<int> started{0};
    const auto stop = [&] {
        asked_elsewhere = asked_elsewhere || std::this_thread::get_id() != caller;
        return started.load() >= 2;
    };
    const std::string thrown = failure_of([&] {
        run_in_order(100, 2, stop, [&](unsigned, size_t, abandoned_fn abandoned) {
            ++started;
            all_abandoned = wait_to_be_abandoned(abandoned) && all_abandoned;
        });
    });
    EXPECT_EQ(thrown, "Interrupted");
    EXPECT_TRUE(all_abandoned);
    EXPECT_EQ(started, 2);  // nothing more started
    EXPECT_FALSE(asked_elsewhere);
}
