#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One item of a List Blobs page: a blob, or a virtual directory (a
// BlobPrefix, which carries only its name).
struct list_blobs_segmented_item {
    std::string name;
    bool is_directory = false;
    std::optional<int64_t> last_modified;
};

struct list_blobs_segmented_response {
    std::vector<list_blobs_segmented_item> blobs;
    std::string next_marker;  // empty after the last page
};

// Parses the XML body of a List Blobs answer: every Blobs/Blob first, then
// every Blobs/BlobPrefix, each in page order. Returns nothing when the body
// is not a well-formed EnumerationResults page.
std::optional<list_blobs_segmented_response> parse_list_blobs_page(const std::string& xml);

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
