#pragma once

// The cap on a download's rate over all its streams: a bucket that fills at
// the rate, from empty, so that by any moment no more bytes have been taken
// than the rate allows since the start. A stream whose bytes do not fit
// waits (its transfer paused) until they do.

#include <chrono>
#include <cstddef>
#include <cstdint>

class rate_limit {
public:
    using clock = std::chrono::steady_clock;

    // `bytes_per_second` above zero.
    rate_limit(uint64_t bytes_per_second, clock::time_point start);

    // Takes `size` bytes when the bucket holds them at `now`; false leaves
    // it as it is, to be asked again at ready_at(size).
    bool take(size_t size, clock::time_point now);
    // When the bucket will hold `size` bytes, nothing being taken meanwhile.
    clock::time_point ready_at(size_t size) const;
    // How many streams share the cap: each keeps at least 64 KiB/s, far
    // above the stall limit, and at most `streams`.
    static int streams_for(uint64_t bytes_per_second, int streams);

private:
    void fill(clock::time_point now, size_t size);

    double m_rate;  // bytes per second
    double m_held = 0;
    clock::time_point m_filled;
};
