#include "repository/download.h"

#include "repository/connection.h"

#include <fstream>
#include <stdexcept>

void Azure_blob_download(std::string container, std::string blob_name, std::filesystem::path destination,
                         const download_progress_fn& progress)
{
    const auto client = open_repository_connection();

    std::ofstream file(destination, std::ios::binary | std::ios::trunc);
    if (!file.good())
        throw std::runtime_error("Failed to open destination file.");

    auto outcome = client->download_blob_to_stream(container, blob_name, 0, 0, file, progress);
    if (!outcome.success())
        throw std::runtime_error("Failed to download blob.");
    file.close();
    if (file.fail())
        throw std::runtime_error("Failed to download blob.");
}
