#pragma once

// What velkin knows of an archive it downloaded whole and verified: which
// blob it was (name, size, ETag), the XXH3-128 of its bytes and, when it
// could be relied on, the identity the file had when its bytes were known
// (see file_identity). A later run that lists the same blob (same ETag)
// tells whether the archive in the installation folder is still that blob
// with no request: by the identity when the file still has it, else by
// hashing the file once. Kept in the installation folder's hidden folder
// .velkin-known, one small text file per package; losing it costs only a
// download.

#include "files/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

extern const char* const known_folder_name;

struct archive_record_t {
    std::string blob_name;
    uint64_t size = 0;
    std::string etag;
    std::string xxh3;  // 32 lower-case hex digits
    std::optional<file_identity> file;
};

// The record's text, and back; parsing gives nothing for a text that is not
// a whole record for `blob_name`, of this format or of the one before it
// (which has no identity).
std::string format_archive_record(const archive_record_t& record);
std::optional<archive_record_t> parse_archive_record(const std::string& text, const std::string& blob_name);

// Writes the record of `record.blob_name` in `folder` (made when missing),
// whole or not at all, never through a link. Failures are ignored: the
// record only saves work.
void save_archive_record(const std::filesystem::path& folder, const archive_record_t& record);
// The record of `blob_name` in `folder`, if there is a readable one.
std::optional<archive_record_t> load_archive_record(const std::filesystem::path& folder, const std::string& blob_name);
// Removes the record of `blob_name`, and the folder once empty.
void forget_archive_record(const std::filesystem::path& folder, const std::string& blob_name);
