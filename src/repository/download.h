#pragma once

#include "repository/blob_client.h"

#include <filesystem>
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
