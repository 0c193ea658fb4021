#pragma once

// The addresses of the names a request needs, looked up by velkin before
// libcurl connects and handed to it (CURLOPT_RESOLVE), so that libcurl
// never looks a name up itself: the lookup takes the resolver's own time,
// a stop does not wait for it, and a name that does not resolve is known as
// the service's or the proxy's.

#include "repository/name_lookup.h"
#include "repository/proxy.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A name libcurl would look up for a request, and the port it connects to
// there.
struct needed_name {
    std::string host;  // an IPv6 address without brackets never is one
    std::string port;
    bool proxy = false;  // the proxy's own name; else the service's
};

// The names libcurl looks up itself for a request to `url` through `proxy`
// (none: straight to the service): the proxy's; the service's as well
// without a proxy or through a SOCKS proxy that is given addresses (socks4,
// socks5), never through one given names (socks4a, socks5h) or an HTTP(S)
// proxy. Never an address or localhost, which libcurl takes as they are.
std::vector<needed_name> names_libcurl_resolves(const std::string& url, const std::optional<proxy_t>& proxy);

class address_book {
public:
    using clock = std::chrono::steady_clock;

    // Addresses found are kept for `keep`, as libcurl keeps its own; `now`
    // tells the time.
    explicit address_book(std::unique_ptr<name_resolver> resolver,
                          std::chrono::seconds keep = std::chrono::seconds(60),
                          std::function<clock::time_point()> now = clock::now);
    // Ends the refreshes under way (their stop check says so) and waits for
    // them: a lookup asks its stop check every 50 ms.
    ~address_book();
    address_book(const address_book&) = delete;
    address_book& operator=(const address_book&) = delete;

    struct entries {
        std::vector<std::string> resolve;   // for CURLOPT_RESOLVE: "host:port:address,..."
        std::optional<needed_name> failed;  // the name that did not resolve
        bool stopped = false;               // the stop check ended a lookup
        std::string service_found_as;       // the full name the service's host was found under
    };

    // The addresses of the names a request to `url` through `proxy` needs.
    // A name never found is looked up here, watching `stop`; one found
    // before is served at once, and when its addresses are older than
    // `keep` a lookup on a thread of its own refreshes them for a later
    // request (one that fails leaves them serving another `keep`): a name
    // server gone silent never holds up the transfers. Stops at the first
    // name that does not resolve.
    entries look_up(const std::string& url, const std::optional<proxy_t>& proxy, const std::function<bool()>& stop);

    // Waits for the refreshes under way and takes what they found.
    void settle();

private:
    struct refresh;
    struct known {
        std::vector<std::string> addresses;
        std::string found_as;
        clock::time_point when;
        std::unique_ptr<refresh> refreshing;  // a lookup under way on a thread of its own
    };
    void take_refresh(known& entry, bool wait);

    std::unique_ptr<name_resolver> m_resolver;
    std::chrono::seconds m_keep;
    std::function<clock::time_point()> m_now;
    std::map<std::string, known> m_known;
    std::atomic<bool> m_closing{false};
};
