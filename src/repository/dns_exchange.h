#pragma once

// Exchanges with name servers for the lookups velkin makes by glibc's rules
// (lookup_rules): one query of a full name to one server, over c-ares, which
// encodes and sends the queries and matches the answers. Each server has a
// channel of its own whose socket stays open, and a name keeps its query ids
// from one try to the next, as glibc's do: an answer that comes late to one
// try still answers the next.

#include "repository/lookup_rules.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class dns_exchanger {
public:
    // `servers`: numeric IPv4 or IPv6 addresses, spoken to at `port`; TCP
    // instead of UDP with `use_tcp`; IPv4 addresses only asked for with
    // `ipv4_only`. `stop` is asked at least every 50 ms while an exchange
    // waits. Throws std::runtime_error when c-ares cannot be set up.
    dns_exchanger(const std::vector<std::string>& servers, int port, bool use_tcp, bool ipv4_only,
                  std::function<bool()> stop);
    ~dns_exchanger();
    dns_exchanger(const dns_exchanger&) = delete;
    dns_exchanger& operator=(const dns_exchanger&) = delete;

    // Asks server `server` for `name`'s addresses and waits for the answers,
    // at most `wait`.
    exchange_result exchange(const std::string& name, size_t server, std::chrono::milliseconds wait);

private:
    struct channels;
    std::unique_ptr<channels> m_channels;
    bool m_ipv4_only;
    std::function<bool()> m_stop;
    std::string m_name;                // the name the ids are of
    unsigned short m_ids[2] = {0, 0};  // of its A and AAAA queries
};
