#include "repository/download.h"

#include "repository/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace {

class file_descriptor {
public:
    explicit file_descriptor(int fd) : m_fd(fd) {}
    ~file_descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return m_fd; }
    int release_and_close()
    {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

}  // namespace

void Azure_blob_download(std::string container, std::string blob_name, std::filesystem::path destination,
                         const download_progress_fn& progress)
{
    const repository_settings settings = read_repository_settings();
    const auto client = open_repository_connection(settings);

    if (settings.download_streams == 1) {
        std::ofstream file(destination, std::ios::binary | std::ios::trunc);
        if (!file.good())
            throw std::runtime_error("Failed to open destination file.");
        auto outcome = client->download_blob_to_stream(container, blob_name, 0, 0, file, progress);
        if (!outcome.success())
            throw std::runtime_error("Failed to download blob.");
        file.close();
        if (file.fail())
            throw std::runtime_error("Failed to download blob.");
        return;
    }

    file_descriptor file(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
        throw std::runtime_error("Failed to open destination file.");
    download_state state;
    ranged_download_options options;
    options.streams = settings.download_streams;
    options.chunk_size = settings.chunk_size;
    options.progress = progress;
    if (client->download_blob_ranges(container, blob_name, file.get(), state, options) != ranged_result_t::complete)
        throw std::runtime_error("Failed to download blob.");
    if (file.release_and_close() != 0)
        throw std::runtime_error("Failed to download blob.");
}
