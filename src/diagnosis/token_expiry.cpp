/*
 * Compares the time a download still needs with the time its token has left, and words a warning
 * when the token loses. observe measures the average rate since its first call and passes it to
 * check, which asks expiry_warning until one warning has been given.
 */
#include "diagnosis/token_expiry.h"

#include "diagnosis/failure_reason.h"

#include <cmath>

std::optional<std::string> expiry_warning(std::optional<int64_t> expiry, int64_t now, uint64_t bytes_left,
                                          double bytes_per_second)
{
    if (!expiry || bytes_left == 0)
        return std::nullopt;
    // Tested before the rate, so an expired token is reported even while the rate is unknown.
    if (*expiry <= now)
        return "Warning: the SAS token in VELKIN_SAS_TOKEN expired at " + format_utc(*expiry) + ", " +
               format_duration(now - *expiry) + " ago; the service will refuse this download's further requests.";
    // Written as a negation so that NaN is turned away along with zero and negative rates.
    if (!(bytes_per_second > 0))
        return std::nullopt;
    const double needed = std::ceil(static_cast<double>(bytes_left) / bytes_per_second);
    if (needed <= static_cast<double>(*expiry - now))
        return std::nullopt;
    // Capped before the cast: a tiny rate can give a number of seconds that int64_t cannot hold.
    const int64_t shown = needed < 1e15 ? static_cast<int64_t>(needed) : int64_t{1000000000000000};
    return "Warning: the SAS token in VELKIN_SAS_TOKEN expires at " + format_utc(*expiry) + ", in " +
           format_duration(*expiry - now) + ", and at the current rate this download needs about " +
           format_duration(shown) + " more; the service will refuse its requests after that.";
}

std::optional<std::string> expiry_watch::check(int64_t now, uint64_t bytes_left, double bytes_per_second)
{
    if (m_warned)
        return std::nullopt;
    auto warning = expiry_warning(m_expiry, now, bytes_left, bytes_per_second);
    m_warned = warning.has_value();
    return warning;
}

std::optional<std::string> expiry_watch::observe(std::chrono::steady_clock::time_point at, int64_t now, uint64_t done,
                                                 uint64_t size)
{
    if (!m_since) {
        m_since = at;
        m_done_since = done;
    }
    // A rate over less than that says little: a burst, or a slow start.
    const double elapsed = std::chrono::duration<double>(at - *m_since).count();
    // Also keeps size - done, which is unsigned, from wrapping.
    if (elapsed < 2 || done >= size)
        return std::nullopt;
    return check(now, size - done, static_cast<double>(done - m_done_since) / elapsed);
}
