#include "repository/retry_policy.h"

#include "text/dates.h"
#include "text/text.h"

#include <algorithm>

bool should_retry(bool transport_completed, long http_status, int attempts_made, long tunnel_status,
                  transport_failure_t transport)
{
    if (attempts_made >= max_request_attempts || tunnel_status == 403 || tunnel_status == 407)
        return false;
    switch (transport) {
    case transport_failure_t::certificate_not_verified:
    case transport_failure_t::certificate_for_other_names:
    case transport_failure_t::ca_bundle_unreadable:
    case transport_failure_t::proxy_unusable:
    case transport_failure_t::name_not_resolved:
    case transport_failure_t::proxy_not_resolved:
        return false;
    default:
        break;
    }
    if (!transport_completed)
        return true;
    if (http_status >= 200 && http_status < 300)
        return false;
    return http_status == 408 || (http_status >= 500 && http_status != 501 && http_status != 505);
}

std::chrono::milliseconds retry_wait(int attempts_made, const std::string& retry_after, long long now_seconds,
                                     double random, std::chrono::milliseconds first_wait)
{
    using std::chrono::milliseconds;
    const milliseconds longest = longest_retry_wait;
    if (const auto seconds = parse_decimal(retry_after))
        return *seconds >= 60 ? longest : milliseconds(*seconds * 1000);
    if (!retry_after.empty() && retry_after.find_first_not_of("0123456789") == std::string::npos)
        return longest;  // a number of seconds too large to hold
    if (const auto date = parse_rfc1123(retry_after))
        return std::clamp(milliseconds((*date - now_seconds) * 1000), milliseconds(0), longest);
    const int doublings = std::clamp(attempts_made - 1, 0, 6);
    const double spread = 0.5 + std::clamp(random, 0.0, 1.0);
    return std::min(longest, milliseconds(static_cast<long long>(static_cast<double>(first_wait.count()) *
                                                                 (1 << doublings) * spread)));
}
