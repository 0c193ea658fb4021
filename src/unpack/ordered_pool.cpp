#include "unpack/ordered_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr auto pool_stop_poll = std::chrono::milliseconds(10);
constexpr size_t none = std::numeric_limits<size_t>::max();

struct pool_state {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed_at{none};
    std::atomic<bool> stopped{false};
    std::mutex lock;
    std::condition_variable finished;
    unsigned running = 0;
    std::exception_ptr failure;  // of the index failed_at
};

// Takes indices until they run out, a failure comes before them, or the
// run is stopped.
void take_indices(pool_state& pool, size_t count, unsigned worker,
                  const std::function<void(unsigned, size_t, const std::function<bool()>&)>& work)
{
    for (;;) {
        const size_t index = pool.next.fetch_add(1);
        if (index >= count || pool.stopped.load() || index > pool.failed_at.load())
            break;
        const std::function<bool()> abandoned = [&pool, index] {
            return pool.stopped.load(std::memory_order_relaxed) || pool.failed_at.load(std::memory_order_relaxed) < index;
        };
        try {
            work(worker, index, abandoned);
        } catch (...) {
            std::lock_guard<std::mutex> guard(pool.lock);
            if (index < pool.failed_at.load()) {
                pool.failed_at.store(index);
                pool.failure = std::current_exception();
            }
        }
    }
    std::lock_guard<std::mutex> guard(pool.lock);
    --pool.running;
    pool.finished.notify_one();
}

}  // namespace

unsigned pool_size(unsigned most)
{
    return std::max(1u, std::min(std::thread::hardware_concurrency(), most));
}

void run_in_order(size_t count, unsigned threads, const std::function<bool()>& stop,
                  const std::function<void(unsigned, size_t, const std::function<bool()>&)>& work)
{
    if (count == 0)
        return;
    pool_state pool;
    std::vector<std::thread> started;
    const size_t wanted = std::min<size_t>(std::max(1u, threads), count);
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        for (unsigned worker = 0; worker < wanted; ++worker) {
            try {
                started.emplace_back(take_indices, std::ref(pool), count, worker, std::cref(work));
                ++pool.running;
            } catch (const std::system_error&) {
                if (started.empty())
                    throw;
                break;  // fewer threads do the same work
            }
        }
        while (pool.running > 0) {
            pool.finished.wait_for(guard, pool_stop_poll);
            if (!pool.stopped.load() && stop && stop())
                pool.stopped.store(true);
        }
    }
    for (auto& thread : started)
        thread.join();
    if (pool.stopped.load())
        throw std::runtime_error("Interrupted");
    if (pool.failure)
        std::rethrow_exception(pool.failure);
}
