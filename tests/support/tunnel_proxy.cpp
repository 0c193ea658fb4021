/*
 * Plays a forward proxy for tests. The listener runs serve() on a thread for each connection: it
 * reads the head, turns down methods other than CONNECT, records the request, asks m_decide for a
 * status and, when a tunnel opens, lets relay() copy bytes until one side ends. m_mutex guards
 * m_requests, which these threads share with requests(). m_listener is the last member, so it
 * starts after the others exist and joins its threads before they go.
 */
#include "support/tunnel_proxy.h"

#include "support/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string reason_of(int status)
{
    switch (status) {
    case 200:
        return "Connection established";
    case 403:
        return "Forbidden";
    case 407:
        return "Proxy Authentication Required";
    default:
        return "Bad Gateway";
    }
}

}  // namespace

tunnel_proxy::tunnel_proxy(tunnel_decision decide)
    : m_decide(std::move(decide)), m_listener([this](int client) { serve(client); })
{
}

std::vector<tunnel_request> tunnel_proxy::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void tunnel_proxy::serve(int client)
{
    std::string head;
    if (!read_head(client, head, [this] { return m_listener.stopping(); }))
        return;
    const http_request asked = parse_request_head(head.substr(0, head.find("\r\n\r\n")));
    if (asked.method != "CONNECT") {
        const std::string answer = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        (void)send_all(client, answer.data(), answer.size());
        return;
    }
    const auto authorization = asked.headers.find("proxy-authorization");
    tunnel_request request{asked.target, authorization == asked.headers.end() ? "" : authorization->second};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
    }
    // Called with the lock released, so the decision may itself call requests(). Connections open
    // at the same time call it from several threads.
    int status = m_decide(request);
    if (status == 0)
        return;
    if (status == tunnel_opened_then_closed) {
        const std::string opened = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)send_all(client, opened.data(), opened.size());
        return;
    }
    const size_t colon = request.target.rfind(':');
    const std::string host = request.target.substr(0, colon);
    int upstream = -1;
    if (status == 200 && (host == "127.0.0.1" || host == "localhost") && colon != std::string::npos)
        upstream = connect_loopback(std::stoi(request.target.substr(colon + 1)));
    if (status == 200 && upstream < 0)
        status = 502;
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    if (status == 407)
        answer += "Proxy-Authenticate: Basic realm=\"tests\"\r\n";
    answer += status == 200 ? "\r\n" : "Content-Length: 0\r\n\r\n";
    if (send_all(client, answer.data(), answer.size()) && upstream >= 0)
        relay(client, upstream);
    if (upstream >= 0)
        ::close(upstream);
}

void tunnel_proxy::relay(int client, int upstream)
{
    char buffer[16384];
    while (!m_listener.stopping()) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0)
            continue;
        for (int side = 0; side < 2; ++side) {
            // A hang-up or an error sets revents as well; recv() then gives any bytes still
            // waiting, and its 0 or -1 ends the tunnel.
            if (!fds[side].revents)
                continue;
            const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(fds[1 - side].fd, buffer, static_cast<size_t>(n)))
                return;
        }
    }
}
