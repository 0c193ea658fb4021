#include "repository/download/rate_limit.h"

#include <algorithm>

namespace {

// What the bucket holds at most, beyond the largest piece asked for: a
// tenth of a second's worth, so that a pause of the download (a retry's
// wait) does not turn into a burst above the cap afterwards.
double depth(double rate, size_t size)
{
    return std::max(rate / 10, static_cast<double>(size));
}

}  // namespace

rate_limit::rate_limit(uint64_t bytes_per_second, clock::time_point start)
    : m_rate(static_cast<double>(bytes_per_second)), m_filled(start)
{
}

void rate_limit::fill(clock::time_point now, size_t size)
{
    if (now <= m_filled)
        return;
    const double seconds = std::chrono::duration<double>(now - m_filled).count();
    m_held = std::min(depth(m_rate, size), m_held + seconds * m_rate);
    m_filled = now;
}

bool rate_limit::take(size_t size, clock::time_point now)
{
    // A hair of slack: at ready_at the bucket may lack a rounding error.
    constexpr double slack = 1e-6;
    fill(now, size);
    if (m_held + slack < static_cast<double>(size))
        return false;
    m_held = std::max(0.0, m_held - static_cast<double>(size));
    return true;
}

rate_limit::clock::time_point rate_limit::ready_at(size_t size) const
{
    const double missing = static_cast<double>(size) - m_held;
    if (missing <= 0)
        return m_filled;
    return m_filled + std::chrono::ceil<clock::duration>(std::chrono::duration<double>(missing / m_rate));
}

int rate_limit::streams_for(uint64_t bytes_per_second, int streams)
{
    constexpr uint64_t least_per_stream = uint64_t{64} << 10;
    return static_cast<int>(std::clamp<uint64_t>(bytes_per_second / least_per_stream, 1,
                                                 static_cast<uint64_t>(std::max(streams, 1))));
}
