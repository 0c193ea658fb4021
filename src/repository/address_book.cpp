/*
 * Turns a request's URL and proxy into the host, port and address entries that spare libcurl its
 * own lookups. The first lookup of a name runs in the caller's thread; once found, its entry in
 * m_known answers at once and is renewed in the background. A background thread writes only its
 * own refresh record, which the caller's side merges into the entry after a join. Nothing locks
 * m_known, so look_up and settle must not run at the same time, while the resolver must bear
 * lookups from several threads at once.
 */
#include "repository/address_book.h"

#include "diagnosis/failure_facts.h"
#include "repository/url.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

namespace {

bool is_address(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// libcurl answers these itself, whatever /etc/hosts says.
bool is_localhost(const std::string& host)
{
    const std::string name = to_lower(host);
    const std::string suffix = ".localhost";
    return name == "localhost" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::string unbracketed(const std::string& host)
{
    return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

void add_name(std::vector<needed_name>& names, const url_parts& parts, const std::string& default_port, bool proxy)
{
    const std::string host = unbracketed(parts.host);
    if (host.empty() || is_address(host) || is_localhost(host))
        return;
    names.push_back({host, parts.port.empty() ? default_port : parts.port, proxy});
}

std::string resolve_line(const needed_name& name, const std::vector<std::string>& addresses)
{
    std::string line = name.host + ":" + name.port + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        const bool ipv6 = addresses[i].find(':') != std::string::npos;
        line += (i ? "," : "") + (ipv6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    return line;
}

}  // namespace

std::vector<needed_name> names_libcurl_resolves(const std::string& url, const std::optional<proxy_t>& proxy)
{
    std::vector<needed_name> names;
    const std::optional<url_parts> service = parse_url(url);
    std::optional<url_parts> through;
    if (proxy && !proxy->shown.empty())
        through = parse_url(proxy->shown, true);
    // The port must be the one libcurl connects to, as it matches these entries by host and port
    // together. The proxy goes first, so one that does not resolve ends look_up before the service
    // is looked up.
    if (through)
        add_name(names, *through, through->scheme == "https" ? "443" : "1080", true);
    if (service && (!through || proxy_takes_addresses(proxy->shown)))
        add_name(names, *service, service->scheme == "http" ? "80" : "443", false);
    return names;
}

// One background lookup, on the heap because its thread keeps a reference to it while the owning
// pointer moves into the entry. The thread has to be joined before this is destroyed, or the
// program terminates.
struct address_book::refresh {
    std::thread thread;
    std::atomic<bool> done{false};
    lookup_result result;  // read once done
};

address_book::address_book(std::unique_ptr<name_resolver> resolver, std::chrono::seconds keep,
                           std::function<clock::time_point()> now)
    : m_resolver(std::move(resolver)), m_keep(keep), m_now(std::move(now))
{
}

address_book::~address_book()
{
    // Set before the joins, so that running lookups see it and end early. The joins come while
    // m_resolver, which the threads use, still exists.
    m_closing = true;
    for (auto& [name, entry] : m_known)
        if (entry.refreshing)
            entry.refreshing->thread.join();
}

void address_book::settle()
{
    for (auto& [name, entry] : m_known)
        take_refresh(entry, true);
}

// A refresh that ended: what it found replaces the addresses; a failure
// keeps them, and the next refresh waits another `keep`.
void address_book::take_refresh(known& entry, bool wait)
{
    if (!entry.refreshing || (!wait && !entry.refreshing->done))
        return;
    entry.refreshing->thread.join();
    const lookup_result& result = entry.refreshing->result;
    if (result.status == lookup_result::status_t::found) {
        entry.addresses = result.addresses;
        entry.found_as = result.found_as;
    }
    // A failure renews the time too: with a `keep` of 60 s, one taken at 100 s is not retried
    // before 160 s. A stopped lookup leaves the entry's age as it was.
    if (result.status != lookup_result::status_t::stopped)
        entry.when = m_now();
    entry.refreshing.reset();
}

address_book::entries address_book::look_up(const std::string& url, const std::optional<proxy_t>& proxy,
                                            const std::function<bool()>& stop)
{
    entries found;
    for (const needed_name& name : names_libcurl_resolves(url, proxy)) {
        // Names differing only in case share one entry, and so do different ports of a host.
        const std::string key = to_lower(name.host);
        auto known = m_known.find(key);
        if (known == m_known.end()) {
            const lookup_result result = m_resolver->look_up(name.host, stop);
            if (result.status == lookup_result::status_t::stopped) {
                found.stopped = true;
                return found;
            }
            // Failures are not stored, so the next request looks the name up again.
            if (result.status != lookup_result::status_t::found) {
                found.failed = name;
                return found;
            }
            known = m_known.emplace(key, address_book::known{result.addresses, result.found_as, m_now(), {}}).first;
        } else {
            auto& entry = known->second;
            // Taken first, so that a refresh that has ended resets the age tested next and is not
            // followed at once by another.
            take_refresh(entry, false);
            if (!entry.refreshing && m_now() - entry.when >= m_keep) {
                auto started = std::make_unique<refresh>();
                refresh& running = *started;
                started->thread = std::thread([this, &running, host = name.host] {
                    running.result = m_resolver->look_up(host, [this] { return m_closing.load(); });
                    running.done = true;
                });
                entry.refreshing = std::move(started);
            }
        }
        found.resolve.push_back(resolve_line(name, known->second.addresses));
        if (!name.proxy)
            found.service_found_as = known->second.found_as;
    }
    return found;
}
