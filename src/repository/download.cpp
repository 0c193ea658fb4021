#include "repository/download.h"

#include "repository/connection.h"
#include "files/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace {

std::runtime_error download_failed()
{
    return std::runtime_error(stop_requested() ? "Interrupted" : "Failed to download blob.");
}

void download_whole(blob_client& client, const std::string& container, const std::string& blob_name,
                    const std::filesystem::path& destination, const download_progress_fn& progress)
{
    std::ofstream file(destination, std::ios::binary | std::ios::trunc);
    if (!file.good())
        throw std::runtime_error("Failed to open destination file.");
    auto outcome = client.download_blob_to_stream(container, blob_name, 0, 0, file, progress);
    if (!outcome.success())
        throw download_failed();
    file.close();
    if (file.fail())
        throw download_failed();
}

}  // namespace

void Azure_blob_download(std::string container, std::string blob_name, std::filesystem::path destination,
                         const download_progress_fn& progress)
{
    download_state fresh;
    download_hooks hooks;
    hooks.progress = progress;
    Azure_blob_download_resumable(std::move(container), std::move(blob_name), std::move(destination), fresh, hooks);
}

void Azure_blob_download_resumable(std::string container, std::string blob_name, std::filesystem::path destination,
                                   download_state& state, const download_hooks& hooks)
{
    const repository_settings settings = read_repository_settings();
    const auto client = open_repository_connection(settings);
    if (settings.download_streams == 1) {
        state = download_state{};
        download_whole(*client, container, blob_name, destination, hooks.progress);
        return;
    }

    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (state.known ? 0 : O_TRUNC);
    file_descriptor file(::open(destination.c_str(), flags, 0666));
    if (file.get() < 0)
        throw std::runtime_error("Failed to open destination file.");
    ranged_download_options options;
    options.streams = settings.download_streams;
    options.chunk_size = settings.chunk_size;
    options.progress = hooks.progress;
    options.checkpoint = hooks.checkpoint;
    options.before_writing = hooks.before_writing;

    bool resumed = state.known;
    for (;;) {
        const ranged_result_t result = client->download_blob_ranges(container, blob_name, file.get(), state, options);
        if (result == ranged_result_t::complete)
            break;
        if (result == ranged_result_t::blob_changed || result == ranged_result_t::digest_mismatch) {
            // What the file holds belongs to another blob, or to no blob at all.
            state = download_state{};
            if (hooks.checkpoint)
                hooks.checkpoint(state);
            if (resumed && ::ftruncate(file.get(), 0) == 0) {
                resumed = false;
                continue;
            }
        }
        throw download_failed();
    }
    if (file.close() != 0)
        throw download_failed();
}
