#pragma once

// The warning that the SAS token will expire before a download can finish
// at its current rate.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The warning for a download with `bytes_left` to go at `bytes_per_second`:
// when they need longer than the token has left, or the token has expired
// already. Nothing when the rate is not known yet (not above zero), nothing
// is left, or the token has no expiry that can be read.
std::optional<std::string> expiry_warning(std::optional<int64_t> expiry, int64_t now, uint64_t bytes_left,
                                          double bytes_per_second);

// Gives expiry_warning's words once for a download, and nothing after.
class expiry_watch {
public:
    explicit expiry_watch(std::optional<int64_t> expiry) : m_expiry(expiry) {}
    std::optional<std::string> check(int64_t now, uint64_t bytes_left, double bytes_per_second);
    // check at the rate measured from the first call on, once it has been
    // measured for 2 s: `done` of `size` bytes by `at`; `now` the wall time.
    std::optional<std::string> observe(std::chrono::steady_clock::time_point at, int64_t now, uint64_t done,
                                       uint64_t size);

private:
    std::optional<int64_t> m_expiry;
    bool m_warned = false;
    std::optional<std::chrono::steady_clock::time_point> m_since;
    uint64_t m_done_since = 0;
};
