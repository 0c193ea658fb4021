#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A query as the server read it.
struct dns_query {
    uint16_t id = 0;
    std::string name;  // as asked, without a trailing dot, letter case kept
    uint16_t type = 0;  // 1: A, 28: AAAA
    std::string packet;
};

// What the server sends back to a query: whole datagrams, none for silence.
using dns_behaviour = std::function<std::vector<std::string>(const dns_query& query)>;

// The answer to `query` with `rcode`, holding those of `addresses` that are
// of the query's kind (IPv4 for A, IPv6 for AAAA); as a recursive server
// answers unless `lame` (no recursion, no authority: a server that knows
// nothing), with `id` in place of the query's when given.
std::string dns_answer(const dns_query& query, const std::vector<std::string>& addresses, int rcode = 0,
                       bool lame = false, int id = -1);

// The usual server: the names of `records` (letter case aside) have those
// addresses, every other name does not exist (NXDOMAIN).
dns_behaviour answering(std::map<std::string, std::vector<std::string>> records);
// Never answers.
dns_behaviour silent();
// Answers every query with `rcode` (2 SERVFAIL, 5 REFUSED...).
dns_behaviour failing(int rcode);
// Answers with bytes that are no DNS message.
dns_behaviour garbage();
// Answers as `answering` would, under another query's id.
dns_behaviour other_id(std::map<std::string, std::vector<std::string>> records);

// A scripted name server on a UDP port of a loopback address, serving on a
// thread of its own until it goes. It records every query. On port 53 (the
// only one glibc's resolver asks; it needs root) it takes a loopback address
// of its own, 127.53.x.y, so that servers of tests that run at once never
// meet; else a free port on 127.0.0.1. Throws std::runtime_error when it
// cannot bind.
class name_server {
public:
    explicit name_server(dns_behaviour behaviour, bool on_port_53 = false);
    ~name_server();
    name_server(const name_server&) = delete;
    name_server& operator=(const name_server&) = delete;

    const std::string& address() const { return m_address; }
    int port() const { return m_port; }
    std::vector<dns_query> queries() const;
    // Waits until `count` queries came, at most `timeout_seconds`.
    bool wait_for_queries(size_t count, double timeout_seconds) const;

private:
    void serve();

    std::string m_address;
    int m_port = 0;
    int m_fd = -1;
    dns_behaviour m_behaviour;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<dns_query> m_queries;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
