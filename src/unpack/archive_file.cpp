#include "unpack/archive_file.h"

#include "files/arriving_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr size_t read_ahead_size = size_t{256} << 10;

}  // namespace

archive_file::archive_file(const archive_source& source)
{
    if (source.fd < 0 && !fs::exists(source.path))
        throw std::runtime_error("Unable to find file " + source.path.string());
    m_fd = file_descriptor(source.fd >= 0 ? ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0)
                                          : ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
    m_arriving = source.arriving;
    struct stat info {};
    bool sized = false;
    if (m_fd.get() >= 0 && m_arriving && m_arriving->wait_for(0, 0)) {
        m_size = m_arriving->size().value_or(0);
        sized = true;
    } else if (m_fd.get() >= 0 && !m_arriving && ::fstat(m_fd.get(), &info) == 0) {
        m_size = static_cast<uint64_t>(info.st_size);
        sized = true;
    }
    if (!sized)
        throw std::runtime_error("Unable to open ZIP archive " + source.path.string());
}

bool archive_file::wait_for(uint64_t offset, uint64_t length)
{
    if (offset > m_size || length > m_size - offset)
        return false;
    return !m_arriving || m_arriving->wait_for(offset, length);
}

ssize_t archive_file::read_at(char* data, size_t length, uint64_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(m_fd.get(), data, length, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool archive_file::read_exactly(uint64_t offset, char* data, size_t length)
{
    if (!wait_for(offset, length))
        return false;
    for (size_t done = 0; done < length;) {
        const ssize_t n = read_at(data + done, length - done, offset + done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string_view archive_file::read_ahead(uint64_t offset, size_t length)
{
    const uint64_t ahead_end = m_ahead_start + m_ahead_length;
    if (offset >= m_ahead_start && offset <= ahead_end && length <= ahead_end - offset)
        return {m_ahead.data() + (offset - m_ahead_start), length};
    if (offset >= m_size)
        return {};
    length = static_cast<size_t>(std::min<uint64_t>(length, m_size - offset));
    m_ahead.resize(std::max(read_ahead_size, length));
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(m_ahead.size(), m_size - offset));
    // Ahead only as far as the bytes have landed: a later read must not be
    // served what stood there before.
    if (m_arriving) {
        if (!m_arriving->wait_for(offset, length))
            return {};
        wanted = static_cast<size_t>(std::clamp<uint64_t>(m_arriving->landed_from(offset) - offset, length, wanted));
    }
    m_ahead_start = offset;
    m_ahead_length = 0;
    while (m_ahead_length < length) {
        const ssize_t n = read_at(m_ahead.data() + m_ahead_length, wanted - m_ahead_length, offset + m_ahead_length);
        if (n <= 0)
            break;
        m_ahead_length += static_cast<size_t>(n);
    }
    return {m_ahead.data(), std::min(length, m_ahead_length)};
}
