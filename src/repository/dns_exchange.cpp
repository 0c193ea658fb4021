/*
 * Asks one name server for a name's IPv4 and, unless told otherwise, IPv6 addresses, and boils the
 * answers down to one exchange_result. The constructor makes one c-ares channel per server, so the
 * index given to exchange picks the server. exchange sends the queries, then polls the channel's
 * sockets until the answers are in, the wait is over or the stop function says so. c-ares reports
 * through on_answer, which writes into a local vector of exchange; so a query still open must be
 * cancelled before exchange returns. combined then weighs the replies.
 */
#include "repository/dns_exchange.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {

constexpr int class_in = 1;
constexpr int type_a = 1;
constexpr int type_aaaa = 28;
constexpr int most_addresses = 64;
// c-ares is never let time a try out: the rules set each wait.
constexpr int no_timeout_ms = 24 * 3600 * 1000;
constexpr auto stop_check_interval = std::chrono::milliseconds(50);

// One kind's answer, as its callback left it.
struct reply {
    bool ipv6 = false;
    bool done = false;
    // Until a callback says otherwise a query counts as cancelled, which is neither a valid answer
    // nor an error, so combined sees no answer.
    int status = ARES_ECANCELLED;
    bool lame = false;  // no answer, no authority, no recursion: a server that knows nothing
    std::vector<std::string> addresses;
};

std::vector<std::string> addresses_in(const unsigned char* answer, int length, bool ipv6)
{
    std::vector<std::string> found;
    char text[INET6_ADDRSTRLEN];
    // Goes in as the room in the list and comes back as the number filled, so addresses beyond 64
    // are dropped. An answer that can't be parsed gives an empty list.
    int count = most_addresses;
    if (ipv6) {
        ares_addr6ttl list[most_addresses];
        if (ares_parse_aaaa_reply(answer, length, nullptr, list, &count) == ARES_SUCCESS)
            for (int i = 0; i < count; ++i)
                if (::inet_ntop(AF_INET6, &list[i].ip6addr, text, sizeof text))
                    found.push_back(text);
    } else {
        ares_addrttl list[most_addresses];
        if (ares_parse_a_reply(answer, length, nullptr, list, &count) == ARES_SUCCESS)
            for (int i = 0; i < count; ++i)
                if (::inet_ntop(AF_INET, &list[i].ipaddr, text, sizeof text))
                    found.push_back(text);
    }
    return found;
}

// ares_send hands over any answer as a success: its code says more, as
// ares_query would tell it.
int status_of(const unsigned char* answer, int length)
{
    // A DNS header takes 12 bytes. Bytes 6 and 7 hold the answer count, high byte first (0x01 0x02
    // is 258), and the low four bits of byte 3 the response code.
    if (!answer || length < 12)
        return ARES_EBADRESP;
    const int answers = (answer[6] << 8) | answer[7];
    switch (answer[3] & 0x0f) {
    case 0:
        return answers > 0 ? ARES_SUCCESS : ARES_ENODATA;
    case 1:
        return ARES_EFORMERR;
    case 2:
        return ARES_ESERVFAIL;
    case 3:
        return ARES_ENOTFOUND;
    case 4:
        return ARES_ENOTIMP;
    case 5:
        return ARES_EREFUSED;
    default:
        return ARES_EBADRESP;
    }
}

void on_answer(void* arg, int status, int, unsigned char* answer, int length)
{
    reply& r = *static_cast<reply*>(arg);
    r.done = true;
    r.status = status == ARES_SUCCESS ? status_of(answer, length) : status;
    if (r.status == ARES_SUCCESS)
        r.addresses = addresses_in(answer, length, r.ipv6);
    // status_of gives ARES_ENODATA only past its length check, so bytes 2 to 11 exist. Tested are
    // the authoritative flag (0x04 in byte 2), the recursion-available flag (0x80 in byte 3) and
    // the count of additional records (bytes 10 and 11).
    if (r.status == ARES_ENODATA)
        r.lame = (answer[2] & 0x04) == 0 && (answer[3] & 0x80) == 0 && answer[10] == 0 && answer[11] == 0;
}

// A format error counts as valid here: it settles the exchange as unanswerable, unless the other
// query brought more. A lame empty answer settles nothing.
bool is_valid(const reply& r)
{
    return r.status == ARES_SUCCESS || r.status == ARES_ENOTFOUND || r.status == ARES_EFORMERR ||
           (r.status == ARES_ENODATA && !r.lame);
}

bool is_error_answer(const reply& r)
{
    return r.status == ARES_ESERVFAIL || r.status == ARES_EREFUSED || r.status == ARES_ENOTIMP ||
           (r.status == ARES_ENODATA && r.lame);
}

// What glibc's sending loop makes of the answers of one exchange: an
// answer that is no error decides; two errors move on at once; anything
// else has waited its time out.
exchange_result combined(const std::vector<reply>& replies)
{
    exchange_result result;
    bool valid = false, not_found = false, unanswerable = false, unreachable = false, errors = false,
         servfail = false;
    for (const reply& r : replies) {
        if (is_valid(r)) {
            valid = true;
            result.addresses.insert(result.addresses.end(), r.addresses.begin(), r.addresses.end());
            not_found = not_found || r.status == ARES_ENOTFOUND;
            unanswerable = unanswerable || r.status == ARES_EFORMERR;
        }
        unreachable = unreachable || r.status == ARES_ECONNREFUSED;
        errors = errors || is_error_answer(r);
        servfail = servfail || r.status == ARES_ESERVFAIL;
    }
    // One valid reply outweighs any failure of the other: addresses for A with a server failure
    // for AAAA still give addresses, and no data with a server failure gives no_data. Records
    // without an address, such as a lone alias, also end as no_data. IPv4 addresses come first, as
    // their query does.
    if (valid)
        result.kind = !result.addresses.empty() ? exchange_t::addresses
                      : not_found              ? exchange_t::no_such_name
                      : unanswerable           ? exchange_t::unanswerable
                                               : exchange_t::no_data;
    else if (unreachable)
        result.kind = exchange_t::unreachable;
    else if (errors)
        result.kind = servfail ? exchange_t::server_failure : exchange_t::refused;
    else
        result.kind = exchange_t::no_answer;
    return result;
}

struct query_deleter {
    void operator()(unsigned char* query) const { ares_free_string(query); }
};

}  // namespace

struct dns_exchanger::channels {
    struct channel_deleter {
        void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
    };
    using channel_ptr = std::unique_ptr<ares_channeldata, channel_deleter>;

    std::vector<channel_ptr> list;
    std::mt19937 random{std::random_device{}()};
};

namespace {

// Once per process, and never undone: ares_library_init counts its callers
// without a lock, and a refresh may look a name up beside a first lookup.
bool ares_ready()
{
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

}  // namespace

dns_exchanger::dns_exchanger(const std::vector<std::string>& servers, int port, bool use_tcp, bool ipv4_only,
                             std::function<bool()> stop)
    : m_channels(std::make_unique<channels>()), m_ipv4_only(ipv4_only), m_stop(std::move(stop))
{
    if (!ares_ready())
        throw std::runtime_error("Unable to start the name resolver");
    for (const std::string& server : servers) {
        ares_options options{};
        // NOCHECKRESP lets server failures and refusals through to on_answer, where c-ares would
        // otherwise treat them as a failed try; STAYOPEN keeps the sockets for the next exchange.
        // Only the fields named in the option mask below are read.
        options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_STAYOPEN | (use_tcp ? ARES_FLAG_USEVC : 0);
        options.tries = 1;
        options.timeout = no_timeout_ms;
        ares_channel made = nullptr;
        if (ares_init_options(&made, &options, ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS) != ARES_SUCCESS)
            throw std::runtime_error("Unable to start the name resolver");
        // Owned at once, so that the throws below release the channel.
        channels::channel_ptr channel(made);
        ares_addr_port_node node{};
        node.udp_port = node.tcp_port = port;
        if (::inet_pton(AF_INET, server.c_str(), &node.addr.addr4) == 1)
            node.family = AF_INET;
        else if (::inet_pton(AF_INET6, server.c_str(), &node.addr.addr6) == 1)
            node.family = AF_INET6;
        else
            throw std::runtime_error("Unable to use the name server " + server);
        if (ares_set_servers_ports(channel.get(), &node) != ARES_SUCCESS)
            throw std::runtime_error("Unable to use the name server " + server);
        m_channels->list.push_back(std::move(channel));
    }
}

dns_exchanger::~dns_exchanger() = default;

exchange_result dns_exchanger::exchange(const std::string& name, size_t server, std::chrono::milliseconds wait)
{
    if (server >= m_channels->list.size())
        return {};
    ares_channel channel = m_channels->list[server].get();
    // The query ids are drawn anew only when the name changes; asking again, or asking another
    // server, reuses them.
    if (name != m_name) {
        m_name = name;
        for (unsigned short& id : m_ids)
            id = static_cast<unsigned short>(m_channels->random());
    }
    // Sized once and never grown: c-ares keeps pointers to the elements, which a reallocation
    // would leave dangling.
    std::vector<reply> replies(m_ipv4_only ? 1 : 2);
    for (size_t kind = 0; kind < replies.size(); ++kind) {
        replies[kind].ipv6 = kind == 1;
        unsigned char* made = nullptr;
        int length = 0;
        if (ares_create_query(name.c_str(), class_in, kind == 1 ? type_aaaa : type_a, m_ids[kind], 1, &made, &length,
                              0) != ARES_SUCCESS) {
            ares_cancel(channel);  // a query sent already must not outlive `replies`
            return {exchange_t::unanswerable, {}};  // a name no query can carry
        }
        const std::unique_ptr<unsigned char, query_deleter> query(made);
        // The callback may run before ares_send returns, for instance when sending fails, so the
        // loop tests all_done before its first poll.
        ares_send(channel, query.get(), length, on_answer, &replies[kind]);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    // A closed port is told once, to whichever query meets it first: the
    // server is done with, as glibc is once its socket fails.
    const auto all_done = [&replies] {
        return std::all_of(replies.begin(), replies.end(), [](const reply& r) { return r.done; }) ||
               std::any_of(replies.begin(), replies.end(), [](const reply& r) { return r.status == ARES_ECONNREFUSED; });
    };
    while (!all_done()) {
        if (m_stop && m_stop()) {
            ares_cancel(channel);
            return {exchange_t::stopped, {}};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            break;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // Asked again in each round, since c-ares may open or close sockets while it handles an
        // answer.
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                                    (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
            if (events)
                fds[count++] = {sockets[i], events, 0};
        }
        // The cast rounds down, so 1 ms is added: with 0.4 ms left poll waits 1 ms instead of
        // spinning at 0. With 200.7 ms left it gets 50, the cap that keeps the stop check prompt.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
        if (::poll(fds, count, static_cast<int>(std::min(left, stop_check_interval).count())) < 0 && errno != EINTR)
            break;
        // After an interrupted poll the revents are still 0, so nothing is processed and the loop
        // goes round. An error or hang-up is passed on as readable, so that c-ares reads the
        // socket and finds the failure, such as a refused connection.
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents)
                ares_process_fd(channel, fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                                fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
        if (count == 0)
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    // Runs on_answer with ARES_ECANCELLED for a query still open, so it must come before combined
    // reads the replies.
    ares_cancel(channel);  // what did not come in time: no answer
    return combined(replies);
}
