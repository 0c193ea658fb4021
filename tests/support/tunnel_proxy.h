#pragma once

#include "support/sockets.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A request for a tunnel as the proxy saw it.
struct tunnel_request {
    std::string target;               // "host:port" of the CONNECT line
    std::string proxy_authorization;  // the header's value; empty: none
};

// The status a proxy answers a tunnel request with; 200 opens the tunnel,
// 0 closes the connection without an answer, and this one answers 200 and
// then closes it.
constexpr int tunnel_opened_then_closed = -1;
using tunnel_decision = std::function<int(const tunnel_request&)>;

// A forward proxy on a loopback port, as one of an organisation's: it takes
// CONNECT requests only and answers each as `decide` says; a tunnel it opens
// leads to the target's port on 127.0.0.1 alone (nothing off this machine)
// and carries bytes both ways until either side closes.
class tunnel_proxy {
public:
    explicit tunnel_proxy(tunnel_decision decide);
    tunnel_proxy(const tunnel_proxy&) = delete;
    tunnel_proxy& operator=(const tunnel_proxy&) = delete;

    int port() const { return m_listener.port(); }
    // Every tunnel request, in arrival order.
    std::vector<tunnel_request> requests() const;

private:
    void serve(int client);
    void relay(int client, int upstream);

    tunnel_decision m_decide;
    mutable std::mutex m_mutex;
    std::vector<tunnel_request> m_requests;
    loopback_listener m_listener;
};
