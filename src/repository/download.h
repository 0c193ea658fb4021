#pragma once

#include "repository/blob_client.h"

#include <filesystem>
#include <functional>
#include <string>

// Downloads the whole blob into `destination` (created or truncated; its
// directory must exist): as parallel ranges, or as one request when
// VELKIN_DOWNLOAD_STREAMS is 1. Throws std::runtime_error "Failed to open
// destination file." before any request when it cannot be opened, and
// "Failed to download blob." when the download fails, a write to the file
// fails, the blob changes midway or the bytes do not match what the service
// announced.
void Azure_blob_download(std::string container, std::string blob_name, std::filesystem::path destination,
                         const download_progress_fn& progress = {});

struct download_hooks {
    download_progress_fn progress;
    // At least once a second while bytes arrive, and at the end.
    std::function<void(const download_state&)> checkpoint;
    // Once the blob's size is known, before a byte is written; what it throws
    // ends the download.
    std::function<void(uint64_t size)> before_writing;
};

// The same into `destination`, carrying on from `state` when it is known:
// the file then holds what the state says, and only the missing bytes are
// asked for, with If-Match on the state's ETag. When the blob no longer
// matches the state (412, another size, a whole-blob MD5 that fails over the
// joined bytes) it is downloaded again from the start, once. `state`
// follows the download, and is left unknown when what the file holds is
// worth nothing. With one stream the state is not used. Throws as above, and
// "Interrupted" when a stop was requested.
void Azure_blob_download_resumable(std::string container, std::string blob_name, std::filesystem::path destination,
                                   download_state& state, const download_hooks& hooks);
