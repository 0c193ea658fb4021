#pragma once

// A download's file and what is known of it. Kept for the next run, what
// arrived of a package that was interrupted or failed stays in the
// installation directory's hidden folder .velkin-partial: the bytes
// (<key>.part) and a record of what they are (<key>.state), so that the
// next run asks only for what is missing. <key> is derived from the blob
// name; <key>.lock is held while a run works on it.

#include "files/file_identity.h"
#include "repository/download/download_state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

extern const char* const partial_folder_name;

// Removes what a run left of the download of `blob_name` in `folder` (its
// bytes, record and lock, and the folder once empty), unless a live run
// holds it: once the package is in place whole, it is of no use.
void discard_partial_download(const std::filesystem::path& folder, const std::string& blob_name);

class partial_download {
public:
    // Locks the entry of `blob_name` in `folder` (made when missing), loads
    // its record and opens its file; throws std::runtime_error when another
    // run holds it or the folder cannot be used.
    partial_download(std::filesystem::path folder, const std::string& blob_name);
    // A download straight into `file` (created or truncated), with no record
    // and nothing kept. Throws "Failed to open destination file." when it
    // cannot be opened.
    explicit partial_download(std::filesystem::path file);
    // Keeps the bytes and the record when the state is worth resuming;
    // otherwise removes them, and the folder once it is empty.
    ~partial_download();
    partial_download(const partial_download&) = delete;
    partial_download& operator=(const partial_download&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    const std::filesystem::path& part_path() const { return m_part; }
    // The file, open for reading and writing; -1 once closed.
    int descriptor() const { return m_fd; }
    // What the file holds: a loaded record, or unknown.
    download_state& state() { return m_state; }

    // The download's I/O: at an offset, whole or not at all (false or -1,
    // errno set).
    bool write_at(const char* data, size_t size, uint64_t offset);
    long read_at(char* data, size_t size, uint64_t offset);
    // Sizes the file for `size` bytes up front so that ranges land in place;
    // a file system that cannot reserve the space is still written to.
    void reserve(uint64_t size);
    // Forgets what the file holds: empty file, unknown state, no record.
    void start_afresh();
    // Saves the record at most twice a second, or now with `force`.
    void checkpoint(bool force);
    // Closes the file; throws "Failed to download blob." when what was
    // written cannot be kept.
    void finish_writing();
    // Once every byte is written, before the last of them are hashed: takes
    // the file's identity (settled), which commit_to holds the archive to.
    void mark_written();
    // Closes the file and moves it to `archive`; the entry is forgotten.
    // Where `archive` is on another file system it is copied, asking `stop`
    // between pieces: "Interrupted" once it says true, the entry then kept.
    // Gives the archive's identity when this descriptor still tells the one
    // mark_written took just before the move, nobody opened the file till the
    // look after it (identity_across_move) and identity_after_move vouches
    // for it; nothing otherwise, or once copied.
    std::optional<file_identity> commit_to(const std::filesystem::path& archive,
                                           const std::function<bool()>& stop = {});

private:
    void lock(const std::string& blob_name);
    void load(const std::string& blob_name);
    void save();

    std::filesystem::path m_folder;
    std::string m_blob_name;
    std::filesystem::path m_part, m_record, m_lock;
    bool m_tracked = false;
    int m_lock_fd = -1;
    int m_fd = -1;
    download_state m_state;
    std::optional<file_identity> m_written;
    bool m_committed = false;
    std::chrono::steady_clock::time_point m_last_save{};
};
