#include "repository/proxy.h"

#include "repository/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool same_text(const std::string& a, size_t a_from, const std::string& b, size_t b_from, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(a[a_from + i]), y = static_cast<unsigned char>(b[b_from + i]);
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

std::optional<in_addr_t> ipv4_address(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// An item naming an address, "192.0.2.1" or "192.0.2.0/24"; /0 (or no
// prefix) asks for the whole address, as libcurl reads it.
bool address_matches(in_addr_t host, std::string item)
{
    unsigned long bits = 0;
    const size_t slash = item.find('/');
    if (slash != std::string::npos) {
        bits = std::strtoul(item.c_str() + slash + 1, nullptr, 10);
        item.erase(slash);
    }
    const auto network = ipv4_address(item);
    if (!network || bits > 32)
        return false;
    if (bits == 0 || bits == 32)
        return host == *network;
    const in_addr_t mask = ~in_addr_t{0} << (32 - bits);
    return ((host ^ *network) & mask) == 0;
}

// A name matches itself and the names under it: "example.com" matches
// "www.example.com" but not "nonexample.com".
bool name_matches(const std::string& name, std::string item)
{
    if (!item.empty() && item.back() == '.')
        item.pop_back();
    if (!item.empty() && item.front() == '.')
        item.erase(0, 1);
    if (item.size() == name.size())
        return same_text(item, 0, name, 0, name.size());
    return item.size() < name.size() && name[name.size() - item.size() - 1] == '.' &&
           same_text(item, 0, name, name.size() - item.size(), item.size());
}

// The first of these variables that is set; its name in `which`.
std::string first_set(const environment_fn& environment, std::initializer_list<const char*> names, std::string& which)
{
    for (const char* name : names) {
        std::string value = environment(name);
        if (!value.empty()) {
            which = name;
            return value;
        }
    }
    return "";
}

}  // namespace

std::string libcurl_proxy(const std::optional<proxy_t>& proxy)
{
    if (!proxy)
        return "";
    return proxy->shown.empty() ? "unusable://127.0.0.1" : proxy->url;
}

bool no_proxy_matches(const std::string& host, const std::string& no_proxy)
{
    if (host.empty() || no_proxy.empty())
        return false;
    if (no_proxy == "*")
        return true;
    const std::optional<in_addr_t> address = ipv4_address(host);
    std::string name = host;
    if (!address && name.back() == '.')
        name.pop_back();
    size_t at = 0;
    while (at < no_proxy.size()) {
        while (at < no_proxy.size() && is_blank(no_proxy[at]))
            ++at;
        const size_t start = at;
        while (at < no_proxy.size() && !is_blank(no_proxy[at]) && no_proxy[at] != ',')
            ++at;
        if (at > start) {
            const std::string item = no_proxy.substr(start, at - start);
            if (address ? address_matches(*address, item) : name_matches(name, item))
                return true;
        }
        while (at < no_proxy.size() && (is_blank(no_proxy[at]) || no_proxy[at] == ','))
            ++at;
    }
    return false;
}

std::optional<proxy_t> proxy_for(const std::string& endpoint, const environment_fn& environment)
{
    const std::optional<url_parts> service = parse_url(endpoint);
    if (!service || service->scheme != "https")
        return std::nullopt;
    // libcurl matches an IPv6 address without its brackets, as a name.
    std::string host = service->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string which;
    if (no_proxy_matches(host, first_set(environment, {"no_proxy", "NO_PROXY"}, which)))
        return std::nullopt;

    proxy_t proxy;
    proxy.url = first_set(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, proxy.variable);
    if (proxy.url.empty())
        return std::nullopt;
    const std::optional<url_parts> parts = parse_url(proxy.url, true);
    if (!parts)
        return proxy;
    proxy.has_user = parts->has_user || parts->has_password;
    if (!parts->credentials_decode)
        return proxy;
    const char* const schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h", "socks"};
    bool known = false;
    for (const char* scheme : schemes)
        known = known || parts->scheme == scheme;
    if (!known)
        return proxy;
    // libcurl's default ports: 1080 for every kind but an https proxy.
    const std::string port = !parts->port.empty() ? parts->port : parts->scheme == "https" ? "443" : "1080";
    proxy.shown = parts->scheme + "://" + parts->host + ":" + port;
    return proxy;
}
