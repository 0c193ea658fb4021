#pragma once

// When a failed request is sent again, and how long to wait before it: the
// service asks its clients to back off, and a throttled account is helped by
// nothing so little as the same request at once.

#include "diagnosis/failure_facts.h"

#include <chrono>
#include <string>

constexpr int max_request_attempts = 4;
// No wait is longer, whatever the answer asks.
constexpr std::chrono::seconds longest_retry_wait{60};

// Whether a failed attempt is sent again: transport errors, 408 and any
// status of 500 or more except 501 and 505 are, up to four attempts in all;
// not what asking again does not change: a proxy's refusal of the tunnel
// (`tunnel_status`, its answer to CONNECT, 403 or 407), and these ends of
// the transport: a certificate that does not verify or is for other hosts,
// a CA bundle that cannot be read, a proxy URL libcurl cannot use, a name
// that does not resolve (the resolver tried its attempts already).
bool should_retry(bool transport_completed, long http_status, int attempts_made, long tunnel_status,
                  transport_failure_t transport);

// The wait before the attempt after `attempts_made`: what the answer's
// Retry-After asks (a number of seconds, or an HTTP date measured against
// `now_seconds`), else `first_wait` doubled with each attempt, spread by
// `random` (in [0, 1)) over half to one and a half times that; never more
// than longest_retry_wait.
std::chrono::milliseconds retry_wait(int attempts_made, const std::string& retry_after, long long now_seconds,
                                     double random,
                                     std::chrono::milliseconds first_wait = std::chrono::milliseconds(1000));
