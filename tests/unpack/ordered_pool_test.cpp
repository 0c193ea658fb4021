/*
 * Runs numbered jobs on several threads and checks which ones run, in what order, and which
 * failure reaches the caller. With run_in_order the indices are there from the outset; with
 * run_as_released a callback hands them over bit by bit, and returns true when the rest may go
 * too. Both throw on the calling thread, and failure_of turns that into text, "(no failure)" if
 * nothing came. Jobs leave their traces in atomics or behind a mutex. Where one event has to
 * precede another, jobs and test wait for each other's flags or recorded starts.
 */
#include "unpack/ordered_pool.h"

#include "support/checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using abandoned_fn = const std::function<bool()>&;

// Spins until done() says true; false if that never came within a minute
// (only a hang takes that long).
bool wait_until(const std::function<bool()>& done)
{
    // The steady clock does not move when the system's time is set, so the limit stays a minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// False means that the minute ran out, which the tests then see as a failed expectation instead of
// a hang.
bool wait_to_be_abandoned(abandoned_fn abandoned)
{
    return wait_until(abandoned);
}

}  // namespace

TEST(RunInOrder, RunsEveryIndexOnceOnItsOwnWorkers)
{
    // The pairs include more threads than indices: 4 threads for 1 index leave at least three
    // without a job.
    for (unsigned threads : {1u, 2u, 4u}) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{300}}) {
            // Made at full length at once, as atomics can be neither copied nor moved into a
            // growing vector.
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
    // For 8 the answer may lie anywhere from 1 to 8; for 1 the same bounds leave a single answer.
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
    // In the second case index 3 sleeps 200 ms while the other workers can go on to 10 and 11,
    // which fail at once; "3" must still be thrown. In the last, 39 is the final index of 40, so
    // the 39 before it must all have run.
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
                    // Held for the insert alone, so an index that sleeps before throwing does not
                    // hold up the others.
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
    // In turn, each waiting on the one before: 2 starts, 1 fails, and 0
    // looks once 2 has seen the failure.
    std::atomic<bool> later_started{false}, later_abandoned{false}, earlier_abandoned{true};
    const std::string thrown = failure_of([&] {
        // Three workers for three indices: 0 and 1 keep theirs while they wait for 2, which could
        // not start on a smaller pool.
        run_in_order(3, 3, {}, [&](unsigned, size_t index, abandoned_fn abandoned) {
            if (index == 0) {
                wait_until([&] { return later_abandoned.load(); });
                earlier_abandoned = abandoned();
            } else if (index == 1) {
                wait_until([&] { return later_started.load(); });
                throw std::runtime_error("index 1");
            } else {
                later_started = true;
                later_abandoned = wait_to_be_abandoned(abandoned);
            }
        });
    });
    EXPECT_EQ(thrown, "index 1");
    // This flag began as false and earlier_abandoned as true, so both expectations hold only if
    // the jobs got as far as setting them.
    EXPECT_TRUE(later_abandoned);
    EXPECT_FALSE(earlier_abandoned);  // before the failure: its outcome still counts
}

TEST(RunInOrder, AStopAbandonsEverythingAndIsAskedOnTheCallingThreadOnly)
{
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> asked_elsewhere{false}, all_abandoned{true};
    std::atomic<int> started{0};
    // Turns true at the second start. Both workers are then taken, since a job returns only when
    // abandoned or after a minute, so a third start could come only after the stop.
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

namespace {

// Lets the indices the test chooses, when it chooses, and tells what started.
class letting {
public:
    // The release function for run_as_released.
    bool release(std::vector<size_t>& released)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Hands over what was let since the last call, in that order, and clears it so that no
        // index is handed over twice.
        released.insert(released.end(), m_to_let.begin(), m_to_let.end());
        m_to_let.clear();
        return m_all;
    }
    // Sets `all` under the same lock as the indices, so the release that returns true has also
    // handed over those let with it.
    void let(std::vector<size_t> indices, bool all = false)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_to_let.insert(m_to_let.end(), indices.begin(), indices.end());
        m_all = all;
    }
    // Called by jobs on the pool's threads; wakes the test in wait_started.
    void started(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_started.push_back(index);
        m_changed.notify_all();
    }
    // Waits until `count` indices have started; false if that never came within 10 s.
    bool wait_started(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The condition is checked before sleeping too, so starts that came before this call
        // count.
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_started.size() >= count; });
    }
    std::vector<size_t> started_in_order()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_started;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<size_t> m_to_let;
    bool m_all = false;
    std::vector<size_t> m_started;
};

}  // namespace

TEST(RunAsReleased, StartsEachIndexOnlyOnceLetInTheOrderLet)
{
    const std::vector<std::vector<size_t>> orders = {{5, 4, 3, 2, 1, 0}, {2, 0, 5, 1, 4, 3}, {0, 1, 2, 3, 4, 5}};
    for (const auto& order : orders) {
        letting test;
        std::string thrown;
        // run_as_released returns when the work is over, so it gets its own thread while this one
        // lets the indices. `thrown` is written there and read after the join.
        std::thread pool([&] {
            thrown = failure_of([&] {
                run_as_released(
                    order.size(), 2, {}, [&](std::vector<size_t>& released) { return test.release(released); },
                    [&](unsigned, size_t index, abandoned_fn) { test.started(index); });
            });
        });
        // One at a time: each waits for the one before it to start.
        for (size_t k = 0; k < order.size(); ++k) {
            test.let({order[k]}, k + 1 == order.size());
            if (!test.wait_started(k + 1)) {
                ADD_FAILURE() << "index " << order[k] << " never started, " << testing::PrintToString(order);
                // Tells the pool that nothing more will be let, so that the join below can return.
                test.let({}, true);
                break;
            }
        }
        pool.join();
        EXPECT_EQ(thrown, "(no failure)");
        EXPECT_EQ(test.started_in_order(), order);
    }
}

TEST(RunAsReleased, TheFirstFailureInIndexOrderCountsWhicheverCameFirst)
{
    // One worker: index 6 fails first; 2 and 7, let afterwards, come
    // before and after it. 2 runs and fails, and is the failure; 7 never
    // starts, and of the rest only what comes before 2.
    letting test;
    std::string thrown;
    std::thread pool([&] {
        thrown = failure_of([&] {
            run_as_released(
                8, 1, {}, [&](std::vector<size_t>& released) { return test.release(released); },
                [&](unsigned, size_t index, abandoned_fn) {
                    test.started(index);
                    if (index == 6 || index == 2)
                        throw std::runtime_error(std::to_string(index));
                });
        });
    });
    test.let({6});
    EXPECT_TRUE(test.wait_started(1));
    // 7 stands first in the list but lies after the failed 6, so it is passed over; the second
    // start waited for is that of 2.
    test.let({7, 2});
    EXPECT_TRUE(test.wait_started(2));
    test.let({}, true);
    pool.join();
    EXPECT_EQ(thrown, "2");
    EXPECT_EQ(test.started_in_order(), (std::vector<size_t>{6, 2, 0, 1}));
}

TEST(RunAsReleased, AStopOrAFailingReleaseEndsAWaitForIndices)
{
    struct waiting_case {
        const char* what;
        bool stop;
        std::string thrown;
    };
    const waiting_case cases[] = {
        {"stopped while nothing is let", true, "Interrupted"},
        {"the release fails", false, "the file went away"},
    };
    for (const auto& c : cases) {
        std::atomic<int> releases{0};
        std::atomic<bool> ran{false};
        const std::string thrown = failure_of([&] {
            run_as_released(
                3, 2, [&] { return c.stop && releases.load() >= 3; },
                [&](std::vector<size_t>&) {
                    // Two rounds pass with nothing released; from the third on, either this throws
                    // or the stop above turns true.
                    if (++releases >= 3 && !c.stop)
                        throw std::runtime_error("the file went away");
                    // False with nothing added means that indices may still come, so the pool has
                    // to keep waiting.
                    return false;
                },
                [&](unsigned, size_t, abandoned_fn) { ran = true; });
        });
        EXPECT_EQ(thrown, c.thrown) << c.what;
        EXPECT_FALSE(ran) << c.what;
    }
}
