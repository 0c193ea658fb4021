#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

sockaddr_in loopback_address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int listen_loopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    // A run opens up to 16 download streams at once, and several run side
    // by side: a short backlog drops connections on a loaded machine.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by
        // default end the whole test program. send() may also take only part of the bytes, hence
        // the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_head(int fd, std::string& pending, const std::function<bool()>& stopping)
{
    // Searched over all of pending each time, since the empty line can arrive split over two
    // reads. Bytes read after it stay in pending.
    while (pending.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (stopping())
            return false;
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

loopback_listener::loopback_listener(std::function<void(int fd)> serve) : m_serve(std::move(serve))
{
    m_listen_fd = listen_loopback(m_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

loopback_listener::~loopback_listener()
{
    m_stopping = true;
    // The acceptor is joined first: it alone adds to m_workers, so only then is the list final and
    // can be walked.
    m_acceptor.join();
    for (auto& worker : m_workers)
        worker.join();
    ::close(m_listen_fd);
}

void loopback_listener::accept_loop()
{
    while (!m_stopping) {
        pollfd p{m_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const int fd = ::accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++m_connections;
        m_workers.emplace_back([this, fd] {
            m_serve(fd);
            ::close(fd);
        });
    }
}
