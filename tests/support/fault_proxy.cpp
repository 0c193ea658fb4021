/*
 * Relays HTTP between a test's client and a local service, and spoils chosen requests on the way.
 * serve() splits the client's bytes into request heads, take_fault() logs each head and picks its
 * fault, and serve() then answers, drops, delays or forwards it. m_requests and m_answered grow
 * together, so one index names a request in both. m_mutex guards these two and the rules'
 * remaining counts, while holding and releasing go through atomics.
 */
#include "support/fault_proxy.h"

#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

// m_listener is the last member, so it is built after the state that serve() uses and destroyed
// before it.
fault_proxy::fault_proxy(int upstream_port, std::vector<fault_rule> rules)
    : m_upstream_port(upstream_port), m_rules(std::move(rules)), m_listener([this](int client) { serve(client); })
{
}

std::string fault_proxy::endpoint(const std::string& account) const
{
    return "http://127.0.0.1:" + std::to_string(m_listener.port()) + "/" + account;
}

std::vector<std::string> fault_proxy::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int fault_proxy::count_matching(const std::string& match) const
{
    int count = 0;
    // Works on the copy that requests() makes under the lock; locking here as well would deadlock,
    // as std::mutex is not recursive.
    for (const auto& request : requests())
        count += request.find(match) != std::string::npos ? 1 : 0;
    return count;
}

uint64_t fault_proxy::bytes_answered(const std::string& match) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t bytes = 0;
    for (size_t i = 0; i < m_requests.size(); ++i)
        if (m_requests[i].find(match) != std::string::npos)
            bytes += m_answered[i];
    return bytes;
}

bool fault_proxy::take_fault(const std::string& head, fault_t& fault, size_t& index)
{
    const std::string request_line = head.substr(0, head.find("\r\n"));
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index is set and the request logged even when no rule takes it, since serve() counts the
    // answer's bytes under it.
    index = m_requests.size();
    m_requests.push_back(request_line);
    m_answered.push_back(0);
    for (auto& rule : m_rules) {
        // The first fitting rule wins. One with times 2 takes two requests, then stands at 0 and
        // lets later rules match; a negative count is not used up. in_head is searched after the
        // request line, and an empty one is found in any head.
        if (request_line.find(rule.match) == std::string::npos || rule.times == 0 ||
            head.find(rule.in_head, request_line.size()) == std::string::npos)
            continue;
        if (rule.times > 0)
            --rule.times;
        fault = rule.fault;
        return true;
    }
    return false;
}

// Requests carry no body, so the client's side splits at each empty line;
// the answers are relayed as raw bytes.
void fault_proxy::serve(int client)
{
    int upstream = -1;
    std::string pending;
    bool cutting = false, throttling = false;
    size_t relayed = 0;
    size_t current = static_cast<size_t>(-1);  // the request being answered
    const auto close_upstream = [&] {
        if (upstream >= 0)
            ::close(upstream);
        upstream = -1;
    };

    while (!m_listener.stopping()) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        // The 20 ms limit lets the loop notice stopping() while both sides are silent. Without an
        // upstream connection just the client is polled.
        if (::poll(fds, upstream >= 0 ? 2 : 1, 20) <= 0)
            continue;
        char buffer[16384];
        if (fds[0].revents) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            // One read may bring part of a head or several heads, so what is incomplete waits in
            // pending.
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                fault_t fault;
                const bool faulty = take_fault(head, fault, current);
                cutting = faulty && fault == fault_t::cut_midway;
                throttling = faulty && fault == fault_t::throttle;
                // Counts afresh for each request, as cut_midway measures one answer and not the
                // whole connection.
                relayed = 0;
                if (faulty && fault == fault_t::status_503) {
                    // The zero length completes the answer, so the connection stays usable for the
                    // next request. These bytes are not added to m_answered.
                    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
                    if (!send_all(client, answer.data(), answer.size()))
                        goto done;
                    continue;
                }
                if (faulty && fault == fault_t::drop)
                    goto done;
                if (faulty && fault == fault_t::stall) {
                    // Reads and discards what the client sends, so as to notice when it gives up
                    // and closes.
                    while (!m_listener.stopping()) {
                        pollfd p{client, POLLIN, 0};
                        if (::poll(&p, 1, 20) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0)
                            goto done;
                    }
                    goto done;
                }
                if (faulty && fault == fault_t::hold) {
                    // Raised before the wait, so a test can watch held() and act while the request
                    // is stuck. m_released is not reset: after release(), later holds pass at
                    // once.
                    ++m_held;
                    while (!m_released && !m_listener.stopping())
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // Connects at the first request to be forwarded and keeps that connection for the
                // client's later ones.
                if (upstream < 0 && (upstream = connect_loopback(m_upstream_port)) < 0)
                    goto done;  // the service is gone: the client sees a dropped connection
                if (!send_all(upstream, head.data(), head.size()))
                    goto done;
            }
        }
        if (upstream >= 0 && fds[1].revents) {
            // With throttling, 4,096 bytes and a pause of at least 1 ms per round allow at most
            // about 4 MB a second.
            const ssize_t n = ::recv(upstream, buffer, throttling ? 4096 : sizeof buffer, 0);
            if (n <= 0)
                break;  // upstream closed or died: so does the client's connection
            if (!send_all(client, buffer, static_cast<size_t>(n)))
                break;
            relayed += static_cast<size_t>(n);
            if (current != static_cast<size_t>(-1)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answered[current] += static_cast<uint64_t>(n);
            }
            // Answers of up to 64 KiB, headers included, pass whole; a longer one is cut after the
            // read that crosses the mark.
            if (cutting && relayed > 64 * 1024)
                break;
            if (throttling)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
done:
    // Every way out of the loops arrives here, so the upstream socket is not leaked.
    close_upstream();
}
