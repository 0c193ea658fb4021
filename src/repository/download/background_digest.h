#pragma once

// A download's digests on a thread of its own, so that no socket waits on
// the MD5: it reads back and folds in the file's gap-free prefix as the
// download tells it how far that reaches, kept bytes of an earlier run
// included. Bytes that arrive right where the prefix ends, while the thread
// has nothing to read back, are folded in as they come instead.

#include "repository/download/ordered_digest.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class background_digest {
public:
    background_digest(std::string expected_md5, ordered_digest::reader_fn read_at);
    // Stops the thread, at once.
    ~background_digest();
    background_digest(const background_digest&) = delete;
    background_digest& operator=(const background_digest&) = delete;

    const std::string& expected_md5() const { return m_digest.expected_md5(); }
    // The file's bytes run without a gap up to `available` (taken up in
    // steps of a MiB or more).
    void advance_to(uint64_t available);
    // `size` bytes that just landed at `offset`: folded in on the caller's
    // thread when they continue the prefix and the thread is idle; false
    // when they are left for the thread to read back.
    bool offer(const char* data, size_t size, uint64_t offset) noexcept;
    // Waits until all `size` bytes are folded in, and gives the digests;
    // incomplete ones as soon as `stop` (asked every few milliseconds on
    // this thread) says true.
    blob_digests finish(uint64_t size, const std::function<bool()>& stop = {});

private:
    void run();

    ordered_digest m_digest;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_available = 0;
    uint64_t m_hashed = 0;
    bool m_busy = false;  // the digest is being fed, by the thread or by offer()
    bool m_stopping = false;
    bool m_finishing = false;  // finish() waits for the last byte
    bool m_failed = false;
    std::thread m_thread;  // last: it starts once the rest is ready
};
