/*
 * Checks dns_exchanger against a name server whose behaviour the test chooses, or a port where
 * none listens. exchange() sends a name's A and AAAA queries and turns replies, silence, an
 * unreachable port or a stop into one exchange_t, with the addresses found. Comparing the time
 * taken with the wait given tells a decision from a timeout. The queries recorded by the server
 * show what was really sent: how many, of which type, under which id.
 */
#include "repository/dns_exchange.h"

#include "support/name_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

using std::chrono::milliseconds;
using strings = std::vector<std::string>;

// empty.test exists but has no addresses, which must end as no_data and not as no_such_name.
const std::map<std::string, strings> records = {{"blob.test", {"10.1.2.3", "2001:db8::7"}}, {"empty.test", {}}};

// A UDP port of 127.0.0.1 that nothing listens on: its datagrams come back
// as "port unreachable".
int closed_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so sin_port is 0 and bind() picks a free port; getsockname() then tells which, in
    // network byte order.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size), 0);
    ::close(fd);
    return ntohs(where.sin_port);
}

}  // namespace

TEST(DnsExchange, TellsTheAnswersApartAsGlibcDoes)
{
    // Waits long enough that an exchange that moves on at once is told from
    // one that waited its time out (those are given a short wait).
    const milliseconds long_wait(30000), short_wait(300);
    struct exchange_case {
        const char* what;
        dns_behaviour behaviour;
        milliseconds wait;
        exchange_t kind;
        strings addresses;
    };
    // Error codes and well-formed replies decide at once. Garbage and a reply under a foreign
    // query id are ignored instead, so those cases run out their 300 ms and end like silence.
    const exchange_case cases[] = {
        {"both kinds", answering(records), long_wait, exchange_t::addresses, {"10.1.2.3", "2001:db8::7"}},
        {"no such name", answering(records), long_wait, exchange_t::no_such_name, {}},
        {"the name without addresses", answering(records), long_wait, exchange_t::no_data, {}},
        {"a server that knows nothing",
         [](const dns_query& q) { return strings{dns_answer(q, {}, 0, true)}; }, long_wait, exchange_t::refused, {}},
        {"SERVFAIL", failing(2), long_wait, exchange_t::server_failure, {}},
        {"REFUSED", failing(5), long_wait, exchange_t::refused, {}},
        {"FORMERR", failing(1), long_wait, exchange_t::unanswerable, {}},
        {"silent", silent(), short_wait, exchange_t::no_answer, {}},
        {"garbage", garbage(), short_wait, exchange_t::no_answer, {}},
        {"another query id", other_id(records), short_wait, exchange_t::no_answer, {}},
    };
    const char* const names[] = {"blob.test", "nowhere.test", "empty.test"};
    for (const exchange_case& c : cases) {
        name_server server(c.behaviour);
        dns_exchanger exchanger({server.address()}, server.port(), false, false, {});
        // The first three cases share one server behaviour; the kind expected picks the name that
        // brings it about.
        const std::string name = c.kind == exchange_t::no_such_name ? names[1]
                                 : c.kind == exchange_t::no_data     ? names[2]
                                                                     : names[0];
        const auto started = std::chrono::steady_clock::now();
        const exchange_result result = exchanger.exchange(name, 0, c.wait);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.kind, c.kind) << c.what;
        EXPECT_EQ(result.addresses, c.addresses) << c.what;
        if (c.wait == short_wait)
            EXPECT_GE(took, c.wait) << c.what;  // it waited its time out
        else
            EXPECT_LT(took, c.wait) << c.what;  // an answer decided
        // A and AAAA, once each: the server may read the second after the
        // first's answer decided.
        EXPECT_TRUE(server.wait_for_queries(2, 60)) << c.what;
        EXPECT_EQ(server.queries().size(), 2u) << c.what;
    }
}

TEST(DnsExchange, AClosedPortMovesOnAtOnce)
{
    dns_exchanger exchanger({"127.0.0.1"}, closed_udp_port(), false, false, {});
    const auto started = std::chrono::steady_clock::now();
    // The system reports the closed port, so this ends as unreachable and not as no_answer after
    // 30 seconds.
    EXPECT_EQ(exchanger.exchange("blob.test", 0, milliseconds(30000)).kind, exchange_t::unreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(30000));
}

TEST(DnsExchange, AsksForIpv4AddressesAloneWhenTold)
{
    name_server server(answering(records));
    dns_exchanger exchanger({server.address()}, server.port(), false, true, {});
    const exchange_result result = exchanger.exchange("blob.test", 0, milliseconds(30000));
    EXPECT_EQ(result.kind, exchange_t::addresses);
    EXPECT_EQ(result.addresses, strings{"10.1.2.3"});
    ASSERT_EQ(server.queries().size(), 1u);
    // Type 1 is A; the AAAA query, type 28, must not be sent at all.
    EXPECT_EQ(server.queries()[0].type, 1);
}

// As glibc's, a name's queries keep their ids from one try to the next and
// the socket stays open: an answer late for the first try answers the next.
TEST(DnsExchange, ALateAnswerAnswersTheNextTry)
{
    std::mutex mutex;
    std::vector<dns_query> held;
    // The first query of each type is held and gets no reply, so the first try times out. When its
    // type comes again, the reply is made for the held query and carries that one's id; it is
    // accepted only if the second try still uses the same ids.
    name_server server([&](const dns_query& query) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const dns_query& first : held)
            if (first.type == query.type)
                return strings{dns_answer(first, records.at("blob.test"))};
        held.push_back(query);
        return strings{};
    });
    dns_exchanger exchanger({server.address()}, server.port(), false, false, {});
    EXPECT_EQ(exchanger.exchange("blob.test", 0, milliseconds(300)).kind, exchange_t::no_answer);
    const exchange_result second = exchanger.exchange("blob.test", 0, milliseconds(30000));
    EXPECT_EQ(second.kind, exchange_t::addresses);
    const std::vector<dns_query> asked = server.queries();
    ASSERT_EQ(asked.size(), 4u);
    // Two tries of two queries make four. The second pair may arrive in either order, so the one
    // of the same type as the first is picked for the comparison.
    EXPECT_EQ(asked[0].id, asked[2].type == asked[0].type ? asked[2].id : asked[3].id);
}

TEST(DnsExchange, EndsAtAStop)
{
    name_server server(silent());
    std::atomic<bool> stop{false};
    dns_exchanger exchanger({server.address()}, server.port(), false, false, [&stop] { return stop.load(); });
    std::thread stopper([&] {
        // The stop comes only after a query has arrived, so it meets an exchange that is already
        // under way.
        EXPECT_TRUE(server.wait_for_queries(1, 30));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchanger.exchange("blob.test", 0, milliseconds(60000)).kind, exchange_t::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(30000));
    // Joined before `stop` and `server`, which the thread uses, go out of scope.
    stopper.join();
}

TEST(DnsExchange, ANameNoQueryCanCarryIsUnanswerable)
{
    name_server server(answering(records));
    dns_exchanger exchanger({server.address()}, server.port(), false, false, {});
    // A DNS label holds at most 63 bytes, so one of 64 cannot be encoded; the name is turned down
    // before anything is sent.
    EXPECT_EQ(exchanger.exchange(std::string(64, 'a') + ".test", 0, milliseconds(30000)).kind, exchange_t::unanswerable);
    EXPECT_TRUE(server.queries().empty());
    // The exchanger goes on with the next name.
    EXPECT_EQ(exchanger.exchange("blob.test", 0, milliseconds(30000)).kind, exchange_t::addresses);
}
