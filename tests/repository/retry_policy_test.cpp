#include "repository/retry_policy.h"

#include <gtest/gtest.h>

struct retry_case {
    bool transport_completed;
    long status;
    int attempts_made;
    bool retry;
    long tunnel_status;  // a proxy's answer to CONNECT; 0: none
    transport_failure_t transport = transport_failure_t::none;
};

TEST(ShouldRetry, FollowsTheDefaultPolicy)
{
    const retry_case cases[] = {
        {false, 0, 1, true},    {false, 0, 3, true},   {false, 0, 4, false},
        {true, 408, 1, true},   {true, 500, 1, true},  {true, 503, 3, true},  {true, 503, 4, false},
        {true, 599, 1, true},   {true, 501, 1, false}, {true, 505, 1, false}, {true, 404, 1, false},
        {true, 403, 1, false},  {true, 400, 1, false}, {true, 409, 1, false}, {true, 429, 1, false},
        {true, 200, 1, false},  {true, 206, 1, false}, {true, 304, 1, false}, {true, 499, 1, false},
        // A proxy that refuses the tunnel, or wants a user and password,
        // answers the same again; one that failed otherwise may not.
        {false, 0, 1, false, 403}, {false, 0, 1, false, 407}, {false, 0, 1, true, 502},
        {false, 0, 3, true, 503},  {false, 0, 4, false, 502}, {false, 0, 1, true, 200},
        // What asking again does not change fails at once...
        {false, 0, 1, false, 0, transport_failure_t::certificate_not_verified},
        {false, 0, 1, false, 0, transport_failure_t::certificate_for_other_names},
        {false, 0, 1, false, 0, transport_failure_t::ca_bundle_unreadable},
        {false, 0, 1, false, 0, transport_failure_t::proxy_unusable},
        {false, 0, 1, false, 0, transport_failure_t::name_not_resolved},
        {false, 0, 1, false, 0, transport_failure_t::proxy_not_resolved},
        // ... what a busy network may mend does not.
        {false, 0, 1, true, 0, transport_failure_t::setup_timed_out},
        {false, 0, 3, true, 0, transport_failure_t::stalled},
        {false, 0, 1, true, 200, transport_failure_t::tunnel_closed},
        {false, 0, 1, true, 0, transport_failure_t::connect_timed_out},
        {false, 0, 1, true, 0, transport_failure_t::connection_refused},
        {false, 0, 1, true, 0, transport_failure_t::tls_handshake_failed},
        {false, 0, 4, false, 0, transport_failure_t::setup_timed_out},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_retry(c.transport_completed, c.status, c.attempts_made, c.tunnel_status, c.transport), c.retry)
            << "completed=" << c.transport_completed << " status=" << c.status << " attempts=" << c.attempts_made
            << " tunnel=" << c.tunnel_status << " transport=" << static_cast<int>(c.transport);
}


TEST(RetryWait, FollowsRetryAfterElseBacksOffWithJitter)
{
    using std::chrono::milliseconds;
    const long long now = 1797341456;  // Tue, 15 Dec 2026 13:30:56 GMT
    struct wait_case {
        const char* what;
        int attempts_made;
        const char* retry_after;
        double random;
        milliseconds wait;
    };
    const wait_case cases[] = {
        {"Retry-After in seconds", 1, "10", 0.3, milliseconds(10000)},
        {"Retry-After of nothing", 3, "0", 0.9, milliseconds(0)},
        {"Retry-After past the longest wait", 1, "3600", 0.5, milliseconds(60000)},
        {"Retry-After past any number", 1, "99999999999999999999999", 0.5, milliseconds(60000)},
        {"Retry-After as a date", 1, "Tue, 15 Dec 2026 13:31:01 GMT", 0.5, milliseconds(5000)},
        {"Retry-After as a date gone by", 1, "Tue, 15 Dec 2026 13:30:00 GMT", 0.5, milliseconds(0)},
        {"Retry-After as a date far ahead", 1, "Wed, 16 Dec 2026 13:30:56 GMT", 0.5, milliseconds(60000)},
        {"first back-off, least jitter", 1, "", 0.0, milliseconds(500)},
        {"first back-off, middle", 1, "", 0.5, milliseconds(1000)},
        {"second back-off", 2, "", 0.5, milliseconds(2000)},
        {"third back-off, most jitter", 3, "", 0.999, milliseconds(5996)},
        {"a back-off never past the longest wait", 9, "", 0.9, milliseconds(60000)},
        {"Retry-After that is neither", 2, "soon", 0.5, milliseconds(2000)},
        {"Retry-After negative", 2, "-5", 0.5, milliseconds(2000)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_wait(c.attempts_made, c.retry_after, now, c.random).count(), c.wait.count()) << c.what;
}
