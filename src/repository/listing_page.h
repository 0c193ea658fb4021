#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a listing tells of a blob beyond its name and time: enough to plan
// its download and to know it again. All empty for a virtual directory.
struct listed_blob_t {
    std::optional<uint64_t> size;  // Content-Length
    std::string etag;              // as the ETag header writes it, in quotes
    std::string content_md5;       // base64; empty when the service stores none
};

// One item of a List Blobs page: a blob, or a virtual directory (a
// BlobPrefix, which carries only its name).
struct list_blobs_segmented_item {
    std::string name;
    bool is_directory = false;
    std::optional<int64_t> last_modified;
    listed_blob_t facts;
};

struct list_blobs_segmented_response {
    std::vector<list_blobs_segmented_item> blobs;
    std::string next_marker;  // empty after the last page
};

// Parses the XML body of a List Blobs answer: every Blobs/Blob first, then
// every Blobs/BlobPrefix, each in page order. Returns nothing when the body
// is not a well-formed EnumerationResults page.
std::optional<list_blobs_segmented_response> parse_list_blobs_page(const std::string& xml);
