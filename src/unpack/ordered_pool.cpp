/*
 * Runs numbered work on a few threads, starting the lowest index that has been let and keeping the
 * failure with the lowest index. The calling thread feeds indices from `release` into a shared
 * pool_state, and each worker loops in take_indices, drawing from next_index until nothing more
 * may start. Between short waits the caller asks `stop` and `release`, and it leaves only once the
 * running count is zero and the threads are joined. One mutex guards the waiting bits, the count
 * and the stored exception.
 */
#include "unpack/ordered_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

constexpr auto pool_stop_poll = std::chrono::milliseconds(10);
// Stands for no failure yet: each real index compares below it, so nothing is held back.
constexpr size_t none = std::numeric_limits<size_t>::max();

// The indices let and not yet started, a bit each, the lowest found first.
class waiting_indices {
public:
    explicit waiting_indices(size_t count) : m_count(count), m_let(words(count), 0), m_waiting(words(count), 0) {}

    // An index out of range or let before is ignored, so a repeat cannot start work twice.
    void let(size_t index)
    {
        const uint64_t bit = uint64_t{1} << (index % 64);
        if (index >= m_count || (m_let[index / 64] & bit) != 0)
            return;
        m_let[index / 64] |= bit;
        m_waiting[index / 64] |= bit;
        m_low = std::min(m_low, index / 64);
    }
    void let_all()
    {
        for (size_t word = 0; word < m_let.size(); ++word) {
            // Reads m_let before the next line fills it: an index let earlier may have started
            // already and must not wait again.
            m_waiting[word] |= ~m_let[word] & in_range(word);
            m_let[word] = in_range(word);
        }
        m_low = 0;
    }
    std::optional<size_t> lowest()
    {
        // Resumes at m_low instead of scanning from the start; let() moves it back when a lower
        // word gains a bit. Index 130 is bit 2 of word 2.
        for (; m_low < m_waiting.size(); ++m_low)
            if (m_waiting[m_low] != 0)
                return m_low * 64 + static_cast<size_t>(__builtin_ctzll(m_waiting[m_low]));
        return std::nullopt;
    }
    void take(size_t index) { m_waiting[index / 64] &= ~(uint64_t{1} << (index % 64)); }

private:
    static size_t words(size_t count) { return count / 64 + (count % 64 != 0 ? 1 : 0); }
    // The bits of `word` that stand for indices below the count.
    uint64_t in_range(size_t word) const
    {
        const size_t left = m_count - word * 64;
        // With a count of 70, word 1 has 6 left and the mask is 63. A full word is handled apart
        // because shifting by 64 is undefined.
        return left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    }

    size_t m_count;
    std::vector<uint64_t> m_let;
    std::vector<uint64_t> m_waiting;
    size_t m_low = 0;  // no index waits below this word
};

struct pool_state {
    explicit pool_state(size_t count) : waiting(count) {}

    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable finished;
    waiting_indices waiting;
    bool all_let = false;
    // Only ever lowered, under the lock; atomic because abandoned() reads it without the lock.
    std::atomic<size_t> failed_at{none};
    std::atomic<bool> stopped{false};
    unsigned running = 0;
    std::exception_ptr failure;  // of the index failed_at
};

// The next index to start, waiting for one to be let; nothing once none
// may start any more: all were let and those left come after a failure,
// or the run is stopped.
std::optional<size_t> next_index(pool_state& pool)
{
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        if (pool.stopped.load())
            return std::nullopt;
        const auto lowest = pool.waiting.lowest();
        if (lowest && *lowest < pool.failed_at.load()) {
            pool.waiting.take(*lowest);
            return lowest;
        }
        // After a failure at 7 a worker still waits while not all are let, since index 3 may yet
        // come and its failure would count first.
        if (pool.all_let)
            return std::nullopt;
        pool.work_ready.wait(guard);
    }
}

void take_indices(pool_state& pool, unsigned worker, const pool_work_fn& work)
{
    while (const auto index = next_index(pool)) {
        const std::function<bool()> abandoned = [&pool, at = *index] {
            return pool.stopped.load(std::memory_order_relaxed) || pool.failed_at.load(std::memory_order_relaxed) < at;
        };
        try {
            work(worker, *index, abandoned);
        } catch (...) {
            std::lock_guard<std::mutex> guard(pool.lock);
            // If 9 fails, then 4, then 6, the exception of 4 is kept.
            if (*index < pool.failed_at.load()) {
                pool.failed_at.store(*index);
                pool.failure = std::current_exception();
            }
        }
    }
    std::lock_guard<std::mutex> guard(pool.lock);
    --pool.running;
    pool.finished.notify_one();
}

// Takes in what `release` lets now; call with the lock not held.
void let_released(pool_state& pool, const release_fn& release, std::vector<size_t>& batch)
{
    batch.clear();
    // Called without the lock, so workers can go on taking indices meanwhile.
    const bool all = release(batch);
    std::lock_guard<std::mutex> guard(pool.lock);
    for (const size_t index : batch)
        pool.waiting.let(index);
    if (all) {
        pool.waiting.let_all();
        pool.all_let = true;
    }
    pool.work_ready.notify_all();
}

}  // namespace

unsigned pool_size(unsigned most)
{
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound.
    return std::max(1u, std::min(std::thread::hardware_concurrency(), most));
}

void run_in_order(size_t count, unsigned threads, const std::function<bool()>& stop, const pool_work_fn& work)
{
    run_as_released(count, threads, stop, [](std::vector<size_t>&) { return true; }, work);
}

void run_as_released(size_t count, unsigned threads, const std::function<bool()>& stop, const release_fn& release,
                     const pool_work_fn& work)
{
    if (count == 0)
        return;
    pool_state pool(count);
    std::vector<size_t> batch;
    let_released(pool, release, batch);
    std::vector<std::thread> started;
    const size_t wanted = std::min<size_t>(std::max(1u, threads), count);
    // Held while the threads start, so no worker can lower the count before it has been raised for
    // it.
    std::unique_lock<std::mutex> guard(pool.lock);
    for (unsigned worker = 0; worker < wanted; ++worker) {
        try {
            started.emplace_back(take_indices, std::ref(pool), worker, std::cref(work));
            ++pool.running;
        } catch (const std::system_error&) {
            if (started.empty())
                throw;
            break;  // fewer threads do the same work
        }
    }
    std::exception_ptr release_failure;
    while (pool.running > 0) {
        pool.finished.wait_for(guard, pool_stop_poll);
        if (!pool.stopped.load() && stop && stop()) {
            pool.stopped.store(true);
            pool.work_ready.notify_all();
        }
        if (!pool.all_let && !pool.stopped.load()) {
            guard.unlock();
            try {
                let_released(pool, release, batch);
            } catch (...) {
                release_failure = std::current_exception();
                pool.stopped.store(true);
            }
            guard.lock();
            // Notified after retaking the lock: a worker that missed the stop is by then waiting
            // and gets woken.
            pool.work_ready.notify_all();
        }
    }
    guard.unlock();
    for (auto& thread : started)
        thread.join();
    // Tested first, as a failed release also sets stopped and would otherwise be reported as an
    // interruption.
    if (release_failure)
        std::rethrow_exception(release_failure);
    if (pool.stopped.load())
        throw std::runtime_error("Interrupted");
    if (pool.failure)
        std::rethrow_exception(pool.failure);
}
