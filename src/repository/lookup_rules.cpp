#include "repository/lookup_rules.h"

#include <algorithm>

namespace {

// What a full name's query came to, as res_query tells it to res_search.
enum class query_end_t {
    found,
    host_not_found,  // NXDOMAIN
    no_data,
    no_recovery,     // FORMERR
    try_again,       // no server answered it
    stopped,
};

struct query_outcome {
    query_end_t end = query_end_t::try_again;
    std::vector<std::string> addresses;
    bool servfail = false;        // with try_again: the last answer that came was SERVFAIL
    bool nothing_reached = false;  // with try_again: every server's port was closed
};

query_outcome ended(query_end_t end, std::vector<std::string> addresses = {})
{
    query_outcome outcome;
    outcome.end = end;
    outcome.addresses = std::move(addresses);
    return outcome;
}

class name_search {
public:
    name_search(const resolver_config& config, unsigned rotation, const exchange_fn& exchange)
        : m_config(config), m_rotation(rotation), m_exchange(exchange)
    {
    }

    // res_send: the name round the servers until one answers it.
    query_outcome query(const std::string& name)
    {
        const size_t count = m_config.name_servers.size();
        size_t offset = 0;
        if (m_config.rotate && count > 1)
            offset = m_rotation++ % count;
        const int rounds = m_config.use_vc ? std::min(m_config.attempts, 1) : m_config.attempts;
        query_outcome outcome;
        outcome.nothing_reached = true;
        for (int round = 0; round < rounds; ++round)
            for (size_t shift = 0; shift < count; ++shift) {
                const size_t server = (shift + offset) % count;
                exchange_result result = m_exchange(name, server, server_wait(m_config.timeout_seconds, server, count));
                switch (result.kind) {
                case exchange_t::addresses:
                    return ended(query_end_t::found, std::move(result.addresses));
                case exchange_t::no_such_name:
                    return ended(query_end_t::host_not_found);
                case exchange_t::no_data:
                    return ended(query_end_t::no_data);
                case exchange_t::unanswerable:
                    return ended(query_end_t::no_recovery);
                case exchange_t::stopped:
                    return ended(query_end_t::stopped);
                case exchange_t::server_failure:
                case exchange_t::refused:
                    outcome.servfail = result.kind == exchange_t::server_failure;
                    outcome.nothing_reached = false;
                    break;
                case exchange_t::no_answer:
                    outcome.nothing_reached = false;
                    break;
                case exchange_t::unreachable:
                    break;
                }
            }
        return outcome;
    }

private:
    const resolver_config& m_config;
    unsigned m_rotation;
    const exchange_fn& m_exchange;
};

size_t count_dots(const std::string& name)
{
    return static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
}

}  // namespace

std::chrono::milliseconds server_wait(int timeout_seconds, size_t index, size_t count)
{
    long long seconds = std::max(timeout_seconds, 0);
    seconds <<= static_cast<int>(index);
    if (index > 0 && count > 0)
        seconds /= static_cast<long long>(count);
    return std::chrono::seconds(std::max(seconds, 1LL));
}

search_result search_names(const std::string& host, const resolver_config& config, unsigned rotation,
                           const exchange_fn& exchange)
{
    name_search search(config, rotation, exchange);
    search_result result;
    const auto ask = [&](const std::string& name) {
        query_outcome outcome = search.query(name);
        if (outcome.end == query_end_t::found) {
            result.found = true;
            result.addresses = std::move(outcome.addresses);
            result.found_as = name;
        }
        result.stopped = outcome.end == query_end_t::stopped;
        return outcome;
    };
    const size_t dots = count_dots(host);
    const bool trailing_dot = !host.empty() && host.back() == '.';
    bool tried_as_is = false;
    if (static_cast<long long>(dots) >= config.ndots || trailing_dot) {
        (void)ask(host);
        if (result.found || result.stopped || trailing_dot)
            return result;
        tried_as_is = true;
    }
    bool searched = false;
    bool root_on_list = false;
    for (const std::string& listed : config.search) {
        searched = true;
        const std::string domain = !listed.empty() && listed[0] == '.' ? listed.substr(1) : listed;
        root_on_list = root_on_list || domain.empty();
        std::string name = host;
        name.append(".").append(domain);
        const query_outcome outcome = ask(name);
        if (result.found || result.stopped)
            return result;
        if (outcome.end == query_end_t::try_again && outcome.nothing_reached)
            return result;  // no server present: glibc gives up
        const bool keep_on = outcome.end == query_end_t::host_not_found || outcome.end == query_end_t::no_data ||
                             (outcome.end == query_end_t::try_again && outcome.servfail);
        if (!keep_on)
            break;
    }
    if ((dots > 0 || !searched || !config.no_tld_query) && !tried_as_is && !root_on_list)
        (void)ask(host);
    return result;
}
