#include "files/file_descriptor.h"

#include <unistd.h>

file_descriptor::~file_descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int file_descriptor::close()
{
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
}
