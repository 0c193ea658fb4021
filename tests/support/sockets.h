#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Loopback sockets for the tests' own servers.

// A listening TCP socket on 127.0.0.1 at a free port (written to `port`).
// Throws std::runtime_error when none can be had.
int listen_loopback(int& port);

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Sends all bytes; false when the peer went away.
bool send_all(int fd, const char* data, size_t size);

// Reads from `fd` onto `pending` until it holds a whole request head (up to
// an empty line); false when the peer closed first or `stopping` said so.
bool read_head(int fd, std::string& pending, const std::function<bool()>& stopping);

// A listening loopback port whose connections are each served on a thread
// of their own and closed after; when it goes, it stops accepting, tells
// the threads to stop (stopping()) and waits for them. A server holds it as
// its last member, so that it goes first.
class loopback_listener {
public:
    explicit loopback_listener(std::function<void(int fd)> serve);
    ~loopback_listener();
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    int port() const { return m_port; }
    bool stopping() const { return m_stopping; }
    int connections() const { return m_connections; }

private:
    void accept_loop();

    std::function<void(int fd)> m_serve;
    int m_listen_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};
