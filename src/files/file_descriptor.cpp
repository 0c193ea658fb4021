#include "files/file_descriptor.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

file_descriptor::~file_descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int file_descriptor::close()
{
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
}

bool hold_as_owner(int fd)
{
    struct stat info {};
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}
