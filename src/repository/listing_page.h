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
