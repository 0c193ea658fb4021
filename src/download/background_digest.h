#pragma once

// The whole-blob MD5 on a thread of its own, so that no socket waits on it:
// it reads back and folds in the file's gap-free prefix as the download
// tells it how far that reaches, kept bytes of an earlier run included.

#include "download/ordered_digest.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class background_digest {
public:
    background_digest(std::string expected_base64, ordered_digest::reader_fn read_at);
    // Stops the thread, at once.
    ~background_digest();
    background_digest(const background_digest&) = delete;
    background_digest& operator=(const background_digest&) = delete;

    // The file's bytes run without a gap up to `available` (taken up in
    // steps of a MiB or more).
    void advance_to(uint64_t available);
    // Waits until all `size` bytes are folded in; whether the digest is the
    // expected one (false too when the file could not be read).
    bool matches(uint64_t size);

private:
    void run();

    ordered_digest m_digest;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_available = 0;
    uint64_t m_hashed = 0;
    bool m_stopping = false;
    bool m_failed = false;
    std::thread m_thread;  // last: it starts once the rest is ready
};
