#pragma once

// What this machine's files tell a resolver, read by glibc's rules:
// /etc/resolv.conf with the LOCALDOMAIN and RES_OPTIONS variables, and
// /etc/hosts. The statically linked program cannot use glibc's resolver (it
// lives in modules a static program cannot load), so it looks names up
// itself and must read these files as the system's programs do.

#include <optional>
#include <string>
#include <vector>

// glibc uses at most three name servers.
constexpr size_t most_name_servers = 3;

struct resolver_config {
    std::vector<std::string> name_servers;  // numeric addresses, in the file's order; 127.0.0.1 when none
    std::vector<std::string> search;        // the domains a name is completed with, in order
    int timeout_seconds = 5;                // per try of the first server: "timeout:", at most 30
    int attempts = 2;                       // rounds over the servers: "attempts:", at most 5; 0: none
    int ndots = 1;                          // dots from which a name is tried as it is first, at most 15
    bool rotate = false;
    bool no_tld_query = false;  // a name without a dot is never tried as it is
    bool no_aaaa = false;       // IPv4 addresses only from the name servers
    bool use_vc = false;        // TCP instead of UDP, one round only
};

// What the resolver reads besides its defaults.
struct resolver_sources {
    std::optional<std::string> resolv_conf;   // the file's text; nullopt when it cannot be read
    std::optional<std::string> local_domain;  // LOCALDOMAIN; nullopt when unset
    std::optional<std::string> res_options;   // RES_OPTIONS; nullopt when unset
    std::string host_name;                    // gethostname(): without a search list, its domain is one
};

// The configuration glibc 2.36 makes of `sources`: "nameserver" (IPv4 as
// inet_aton reads it, else IPv6; scope ids dropped), "domain" and "search"
// (the last one wins; LOCALDOMAIN overrides both), "options" (timeout,
// attempts, ndots, rotate, no-tld-query, no-aaaa, use-vc; matched by prefix,
// numbers read as atoi reads them, capped as glibc caps them), then
// RES_OPTIONS over all of it. Lines starting with ';' or '#' are comments;
// a keyword must be followed by a blank.
resolver_config read_resolver_config(const resolver_sources& sources);

// The addresses /etc/hosts (its text) gives `name`, IPv4 and IPv6, in the
// file's order, as glibc's files source finds them for getaddrinfo: every
// line naming it (canonical name or alias, letter case aside).
std::vector<std::string> hosts_addresses(const std::string& hosts_text, const std::string& name);
