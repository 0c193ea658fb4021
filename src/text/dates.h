#pragma once

// Dates as the blob service writes them, and the calendar beneath.

#include <cstdint>
#include <optional>
#include <string>

// Parses an RFC 1123 date ("Tue, 15 Dec 2026 13:30:56 GMT") into seconds
// since the epoch, UTC, whatever the process locale and time zone.
std::optional<int64_t> parse_rfc1123(const std::string& text);

// The RFC 1123 form of a UTC time, as sent in x-ms-date.
std::string format_rfc1123(long long seconds_since_epoch);

struct civil_date_t {
    long long year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};
long long days_from_civil(civil_date_t date);
civil_date_t civil_from_days(long long days);
