#pragma once

#include "support/sockets.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the proxy does to a request that a rule matches.
enum class fault_t {
    status_503,  // answers 503 itself
    drop,        // closes the connection without an answer
    stall,       // never answers
    cut_midway,  // forwards, then closes after part of the answer
    throttle,    // forwards the answer slowly (about 4 MiB/s)
    hold,        // forwards the request only once release() is called
};

struct fault_rule {
    std::string match;  // a substring of the request line, e.g. "comp=list" or "HEAD "
    fault_t fault;
    int times = -1;     // how many matching requests get the fault; -1: all
    std::string in_head;  // a substring the request's headers must hold too (a range's end, say); empty: any
};

// A loopback proxy in front of a blob service: requests pass through to the
// upstream port unless a rule matches them. It counts what it forwarded.
class fault_proxy {
public:
    fault_proxy(int upstream_port, std::vector<fault_rule> rules);
    fault_proxy(const fault_proxy&) = delete;
    fault_proxy& operator=(const fault_proxy&) = delete;

    std::string endpoint(const std::string& account) const;
    int port() const { return m_listener.port(); }
    // Request lines seen, in order ("GET /acct/licensed-no-encrypt/x?...").
    std::vector<std::string> requests() const;
    int count_matching(const std::string& match) const;
    // Bytes relayed to the client in answer to the requests matching, headers included.
    uint64_t bytes_answered(const std::string& match) const;
    // How many requests a hold rule took; and lets them, and any later, go on.
    int held() const { return m_held; }
    void release() { m_released = true; }

private:
    void serve(int client);
    // Notes the request (its index in `index`) and whether a rule takes it.
    bool take_fault(const std::string& head, fault_t& fault, size_t& index);

    int m_upstream_port;
    std::vector<fault_rule> m_rules;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<uint64_t> m_answered;  // bytes relayed for each request
    std::atomic<int> m_held{0};
    std::atomic<bool> m_released{false};
    loopback_listener m_listener;
};
