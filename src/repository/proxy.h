#pragma once

// The proxy that requests to the blob service go through, chosen from the
// environment by the rules libcurl 7.88 follows, and then given to libcurl
// as the one to use: the requests and the line that explains their failure
// name the same proxy.

#include <functional>
#include <optional>
#include <string>

struct proxy_t {
    std::string url;       // as the variable holds it, user and password included: never shown
    std::string shown;     // scheme://host:port; empty when libcurl cannot use the URL (see libcurl_proxy)
    std::string variable;  // the variable that named it
    bool has_user = false;  // the URL holds a user (and a password)
};

// The value of an environment variable; empty when unset.
using environment_fn = std::function<std::string(const std::string& name)>;

// The proxy for requests to `endpoint` (a blob service URL): none for plain
// http (the token is in the URL, and only a TLS tunnel keeps it from the
// proxy) or for a host that no_proxy (else NO_PROXY) names; else
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, the first one set.
std::optional<proxy_t> proxy_for(const std::string& endpoint, const environment_fn& environment);

// What libcurl is given as the proxy: none, the URL, or for a URL it
// cannot use a scheme of no proxy, which fails every request at once (for
// a user or password it cannot decode it would ask the service directly).
std::string libcurl_proxy(const std::optional<proxy_t>& proxy);

// Whether `no_proxy` exempts `host` (without brackets or port): "*" alone
// exempts every host; else each item, separated by commas or blanks, is a
// name that matches itself and the names under it (a leading or trailing dot
// ignored), or for an IPv4 host an address, optionally with a /bits prefix.
bool no_proxy_matches(const std::string& host, const std::string& no_proxy);
