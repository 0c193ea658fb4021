#pragma once

// A POSIX file descriptor, closed when its owner goes.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : m_fd(fd) {}
    ~file_descriptor();
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes it now, for the caller to see whether that worked: 0 or -1 (errno set).
    int close();

private:
    int m_fd;
};
