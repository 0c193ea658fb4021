#include "repository/name_lookup.h"

#include "files/file_descriptor.h"
#include "repository/dns_exchange.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr auto lookup_stop_poll = std::chrono::milliseconds(50);

// What a getaddrinfo thread hands back; shared, so that a thread left to
// finish alone still has somewhere to write.
struct pending_lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    lookup_result result;
};

void run_getaddrinfo(const std::string& host, pending_lookup& pending)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    lookup_result result;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
            char text[NI_MAXHOST];
            if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                result.addresses.push_back(text);
        }
        if (list && list->ai_canonname)
            result.found_as = list->ai_canonname;
        ::freeaddrinfo(list);
        if (!result.addresses.empty())
            result.status = lookup_result::status_t::found;
    }
    std::lock_guard<std::mutex> lock(pending.mutex);
    pending.result = std::move(result);
    pending.done = true;
    pending.finished.notify_all();
}

class system_resolver final : public name_resolver {
public:
    lookup_result look_up(const std::string& host, const std::function<bool()>& stop) override
    {
        auto pending = std::make_shared<pending_lookup>();
        std::thread([pending, host] { run_getaddrinfo(host, *pending); }).detach();
        std::unique_lock<std::mutex> lock(pending->mutex);
        while (!pending->finished.wait_for(lock, lookup_stop_poll, [&pending] { return pending->done; }))
            if (stop && stop())
                return {lookup_result::status_t::stopped, {}, {}};
        return pending->result;
    }
};

std::optional<std::string> read_text(const char* path)
{
    const file_descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;
    std::string text;
    if (read_to_end(file.get(), [&text](const char* data, size_t size) { text.append(data, size); }, {}) != 0)
        return std::nullopt;
    return text;
}

std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

class rules_resolver final : public name_resolver {
public:
    rules_resolver(resolver_config config, std::string hosts_file, int port)
        : m_config(std::move(config)), m_hosts_file(std::move(hosts_file)), m_port(port),
          m_rotation(static_cast<unsigned>(std::random_device{}()))
    {
    }

    lookup_result look_up(const std::string& host, const std::function<bool()>& stop) override
    {
        lookup_result result;
        result.addresses = hosts_addresses(read_text(m_hosts_file.c_str()).value_or(""), host);
        if (!result.addresses.empty()) {
            result.status = lookup_result::status_t::found;
            result.found_as = host;
            return result;
        }
        dns_exchanger exchanger(m_config.name_servers, m_port, m_config.use_vc, m_config.no_aaaa, stop);
        const search_result searched = search_names(
            host, m_config, m_rotation++,
            [&exchanger](const std::string& name, size_t server, std::chrono::milliseconds wait) {
                return exchanger.exchange(name, server, wait);
            });
        if (searched.stopped)
            result.status = lookup_result::status_t::stopped;
        else if (searched.found) {
            result.status = lookup_result::status_t::found;
            result.addresses = searched.addresses;
            result.found_as = searched.found_as;
        }
        return result;
    }

private:
    resolver_config m_config;
    std::string m_hosts_file;
    int m_port;
    std::atomic<unsigned> m_rotation;  // a refresh may run beside a first lookup
};

}  // namespace

std::unique_ptr<name_resolver> make_system_resolver()
{
    return std::make_unique<system_resolver>();
}

std::unique_ptr<name_resolver> make_rules_resolver(resolver_config config, std::string hosts_file, int port)
{
    return std::make_unique<rules_resolver>(std::move(config), std::move(hosts_file), port);
}

std::unique_ptr<name_resolver> resolver_for_libcurl()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ares)
        return make_system_resolver();
    resolver_sources sources;
    sources.resolv_conf = read_text("/etc/resolv.conf");
    sources.local_domain = variable("LOCALDOMAIN");
    sources.res_options = variable("RES_OPTIONS");
    char host_name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host_name, sizeof host_name - 1) == 0)
        sources.host_name = host_name;
    return make_rules_resolver(read_resolver_config(sources), "/etc/hosts");
}
