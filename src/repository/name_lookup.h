#pragma once

// A host name looked up before libcurl connects, so that the lookup's time
// is the resolver's own (never cut short by the connection's time-out), its
// failure is told as one and names the name that failed, and a stop does
// not wait for it.

#include "repository/resolver_files.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct lookup_result {
    enum class status_t { found, not_found, stopped };
    status_t status = status_t::not_found;
    std::vector<std::string> addresses;  // numeric, IPv4 and IPv6, in the order to try them
    std::string found_as;                // the full name that had them, when the resolver tells it
};

class name_resolver {
public:
    virtual ~name_resolver() = default;
    // Waits for the answer, asking `stop` at least every 50 ms: once it
    // says so, returns `stopped` at once.
    virtual lookup_result look_up(const std::string& host, const std::function<bool()>& stop) = 0;
};

// The system's resolver, getaddrinfo (/etc/hosts, the name servers with
// glibc's settings, whatever else nsswitch.conf names), on a thread of its
// own: a stop leaves it to finish alone.
std::unique_ptr<name_resolver> make_system_resolver();

// glibc's rules carried out by velkin: the addresses `hosts_file` gives the
// name, else the name servers of `config` (at `port`) asked as glibc asks
// them (lookup_rules), over c-ares.
std::unique_ptr<name_resolver> make_rules_resolver(resolver_config config, std::string hosts_file, int port = 53);

// The resolver to use beside this process's libcurl: glibc's rules read
// from /etc/resolv.conf, LOCALDOMAIN, RES_OPTIONS and /etc/hosts when
// libcurl resolves with c-ares (the statically linked program: c-ares
// reads neither "timeout:" nor "attempts:" and backs off for minutes), the
// system's resolver otherwise.
std::unique_ptr<name_resolver> resolver_for_libcurl();
