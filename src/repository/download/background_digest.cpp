#include "repository/download/background_digest.h"

#include <algorithm>
#include <chrono>

namespace {

// Folded in between two looks at the stop flag: a few milliseconds.
constexpr uint64_t step = uint64_t{2} << 20;
// The thread is woken for no less, so that it hashes in long runs rather
// than waking for every few kilobytes the network brings.
constexpr uint64_t wake_step = uint64_t{1} << 20;
constexpr auto digest_stop_poll = std::chrono::milliseconds(10);

}  // namespace

background_digest::background_digest(std::string expected_md5, ordered_digest::reader_fn read_at)
    : m_digest(std::move(expected_md5), std::move(read_at)), m_thread([this] { run(); })
{
}

background_digest::~background_digest()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void background_digest::advance_to(uint64_t available)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (available < std::max(m_available, m_hashed) + wake_step)
            return;
        m_available = available;
    }
    m_changed.notify_all();
}

bool background_digest::offer(const char* data, size_t size, uint64_t offset) noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_busy || m_failed || m_stopping || m_hashed != offset)
            return false;
        m_busy = true;
    }
    bool fed = true;
    try {
        m_digest.feed(data, size);
    } catch (...) {
        fed = false;  // nothing may unwind through the network library
    }
    bool wanted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
        m_failed = !fed;
        m_hashed = m_digest.hashed();
        // Waking the thread for nothing, once per piece the network
        // brings, would cost more than the hashing saves.
        wanted = m_failed || m_finishing || m_hashed < m_available;
    }
    if (wanted)
        m_changed.notify_all();
    return fed;
}

blob_digests background_digest::finish(uint64_t size, const std::function<bool()>& stop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_available = std::max(m_available, size);
    m_finishing = true;
    m_changed.notify_all();
    // What an earlier run left may take long to read back.
    while (!m_changed.wait_for(lock, digest_stop_poll,
                               [&] { return m_failed || m_stopping || (!m_busy && m_hashed >= size); }))
        if (stop && stop())
            return {};
    if (m_failed || m_stopping || m_hashed != size)
        return {};
    m_busy = true;  // the thread has nothing more to do; the digest is ours
    lock.unlock();
    return m_digest.finish(size);
}

void background_digest::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || (!m_busy && m_hashed < m_available); });
        if (m_stopping)
            return;
        const uint64_t until = m_available;
        m_busy = true;
        lock.unlock();
        // The digest is this thread's alone until it reports back.
        bool read = false;
        try {
            read = m_digest.catch_up(until, step);
        } catch (...) {
        }
        const uint64_t hashed = m_digest.hashed();
        lock.lock();
        m_busy = false;
        m_hashed = hashed;
        m_failed = !read;
        m_changed.notify_all();
        if (m_failed)
            return;
    }
}
