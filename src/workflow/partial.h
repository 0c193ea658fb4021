#pragma once

// Downloads kept for the next run. What arrived of a package that was
// interrupted or failed stays in the installation directory's hidden folder
// .velkin-partial: the bytes (<key>.part) and a record of what they are
// (<key>.state), so that the next run asks only for what is missing. <key>
// is derived from the blob name; <key>.lock is held while a run works on it.

#include "repository/ranged_download.h"

#include <filesystem>
#include <optional>
#include <string>

extern const char* const partial_folder_name;

// The record's text, and back. Parsing gives nothing for a text that is not
// a whole record of this format version for `blob_name`.
std::string format_partial_record(const std::string& blob_name, const download_state& state);
std::optional<download_state> parse_partial_record(const std::string& text, const std::string& blob_name);

// One package's entry in the folder, locked for as long as the object lives.
class partial_download {
public:
    // Locks the entry of `blob_name` in `folder` (made when missing) and
    // loads its record; throws std::runtime_error when another run holds it.
    partial_download(std::filesystem::path folder, const std::string& blob_name);
    // Keeps the bytes and the record when the state is worth resuming;
    // otherwise removes them, and the folder once it is empty.
    ~partial_download();
    partial_download(const partial_download&) = delete;
    partial_download& operator=(const partial_download&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    const std::filesystem::path& part_path() const { return m_part; }
    // What the part file holds: a loaded record, or unknown.
    download_state& state() { return m_state; }
    // Writes the record (temporary file and rename); an unknown state
    // removes it instead.
    void save();
    // Moves the finished file to `archive` and forgets the entry.
    void commit_to(const std::filesystem::path& archive);

private:
    std::filesystem::path m_folder;
    std::string m_blob_name;
    std::filesystem::path m_part, m_record, m_lock;
    int m_lock_fd = -1;
    download_state m_state;
    bool m_committed = false;
};
