#pragma once

// When a failed request is sent again.

constexpr int max_request_attempts = 4;

// Whether a failed attempt is sent again: transport errors, 408 and any
// status of 500 or more except 501 and 505 are, up to four attempts in all.
bool should_retry(bool transport_completed, long http_status, int attempts_made);
