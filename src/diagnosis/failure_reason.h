#pragma once

// Why a repository operation failed, in plain words, for the lines that
// follow the operation's own message on standard error.

#include "diagnosis/failure_facts.h"

#include <cstdint>
#include <string>
#include <vector>

// The lines to show after the failure's own message: first the cause, when
// the facts tell it (ending with the service's status, error code and request
// ID when an answer came); then, when the answer's Date is more than five
// minutes away from this machine's clock, a line saying so. Empty when
// nothing is known. The token's times are judged by the service's clock when
// an answer gave it, since the service judges them by it too.
std::vector<std::string> explain_failure(const failure_facts& facts);

// "2026-12-16 07:05:01 UTC".
std::string format_utc(int64_t seconds_since_epoch);
// "40 seconds", "1 minute", "2 hours 5 minutes", "3 days 1 hour".
std::string format_duration(int64_t seconds);
