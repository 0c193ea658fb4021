#include "repository/lookup_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An exchange as the rules asked for it.
struct asked {
    std::string name;
    size_t server;
    milliseconds wait;
    bool operator==(const asked& other) const
    {
        return name == other.name && server == other.server && wait == other.wait;
    }
};

std::ostream& operator<<(std::ostream& out, const asked& a)
{
    return out << a.name << "@" << a.server << "/" << a.wait.count() << "ms";
}

resolver_config config_of(std::vector<std::string> search, size_t servers = 1, int timeout = 5, int attempts = 2)
{
    resolver_config config;
    config.name_servers.assign(servers, "192.0.2.1");
    config.search = std::move(search);
    config.timeout_seconds = timeout;
    config.attempts = attempts;
    return config;
}

struct search_case {
    const char* what;
    std::string host;
    resolver_config config;
    // What every server answers for a name; a name not listed: NXDOMAIN.
    std::map<std::string, exchange_t> answers;
    std::vector<asked> expected;
    bool found = false;
    std::string found_as;
    unsigned rotation = 0;
};

const milliseconds five = seconds(5);

}  // namespace

TEST(ServerWait, IsGlibcsPerServerTime)
{
    const struct {
        int timeout;
        size_t index;
        size_t count;
        milliseconds wait;
    } cases[] = {
        {5, 0, 1, seconds(5)}, {5, 0, 3, seconds(5)}, {5, 1, 3, seconds(3)},  {5, 2, 3, seconds(6)},
        {1, 1, 2, seconds(1)}, {1, 2, 3, seconds(1)}, {30, 2, 3, seconds(40)}, {0, 0, 1, seconds(1)},
        {-4, 1, 2, seconds(1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_wait(c.timeout, c.index, c.count), c.wait)
            << "timeout " << c.timeout << " server " << c.index << " of " << c.count;
}

TEST(SearchNames, AsksAsResSearchDoes)
{
    resolver_config ndots2 = config_of({"corp"});
    ndots2.ndots = 2;
    resolver_config no_tld = config_of({"a", "b"}, 1, 5, 1);
    no_tld.no_tld_query = true;
    resolver_config three = config_of({}, 3, 3, 1);
    resolver_config rotating = config_of({"a"}, 3, 1, 1);
    rotating.rotate = true;
    resolver_config tcp = config_of({}, 2, 5, 2);
    tcp.use_vc = true;
    const milliseconds one = seconds(1);
    const search_case cases[] = {
        {"enough dots: as it is first", "blob.test", config_of({"corp"}), {{"blob.test", exchange_t::addresses}},
         {{"blob.test", 0, five}}, true, "blob.test"},
        {"no dot: the search list, then as it is", "blob", config_of({"a", "b"}, 1, 5, 1), {},
         {{"blob.a", 0, five}, {"blob.b", 0, five}, {"blob", 0, five}}},
        {"found in the search list", "blob", config_of({"a", "b"}), {{"blob.b", exchange_t::addresses}},
         {{"blob.a", 0, five}, {"blob.b", 0, five}}, true, "blob.b"},
        {"no-tld-query: never as it is", "blob", no_tld, {}, {{"blob.a", 0, five}, {"blob.b", 0, five}}},
        {"no search list", "blob", config_of({}, 1, 5, 1), {}, {{"blob", 0, five}}},
        {"fewer dots than ndots: the list first", "blob.test", ndots2, {{"blob.test", exchange_t::addresses}},
         {{"blob.test.corp", 0, five}, {"blob.test", 0, five}}, true, "blob.test"},
        {"a trailing dot: as it is only", "blob.test.", config_of({"corp"}, 1, 5, 1), {}, {{"blob.test.", 0, five}}},
        {"the root in the list: not again as it is", "blob", config_of({"."}, 1, 5, 1), {}, {{"blob.", 0, five}}},
        {"no data goes on", "blob", config_of({"a"}, 1, 5, 1), {{"blob.a", exchange_t::no_data}},
         {{"blob.a", 0, five}, {"blob", 0, five}}},
        // Silence: every round of every server, then the search ends but
        // the name as it is is still asked.
        {"silent servers", "blob", config_of({"a", "b"}, 2, 2, 2),
         {{"blob.a", exchange_t::no_answer}, {"blob", exchange_t::no_answer}},
         {{"blob.a", 0, seconds(2)}, {"blob.a", 1, seconds(2)}, {"blob.a", 0, seconds(2)}, {"blob.a", 1, seconds(2)},
          {"blob", 0, seconds(2)}, {"blob", 1, seconds(2)}, {"blob", 0, seconds(2)}, {"blob", 1, seconds(2)}}},
        {"silent, as it is first", "blob.test", config_of({"corp"}, 1, 1, 1),
         {{"blob.test", exchange_t::no_answer}, {"blob.test.corp", exchange_t::no_answer}},
         {{"blob.test", 0, one}, {"blob.test.corp", 0, one}}},
        {"each server its own wait", "blob", three, {{"blob", exchange_t::no_answer}},
         {{"blob", 0, seconds(3)}, {"blob", 1, seconds(2)}, {"blob", 2, seconds(4)}}},
        {"rotate: from the next server for each name", "blob", rotating,
         {{"blob.a", exchange_t::no_answer}, {"blob", exchange_t::no_answer}},
         {{"blob.a", 1, one}, {"blob.a", 2, seconds(1)}, {"blob.a", 0, one}, {"blob", 2, one}, {"blob", 0, one},
          {"blob", 1, one}},
         false, "", 1},
        {"every port closed: the search ends at once", "blob", config_of({"a", "b"}, 2, 5, 2),
         {{"blob.a", exchange_t::unreachable}},
         {{"blob.a", 0, five}, {"blob.a", 1, seconds(5)}, {"blob.a", 0, five}, {"blob.a", 1, seconds(5)}}},
        {"SERVFAIL: the next domain", "blob", config_of({"a", "b"}, 1, 5, 1),
         {{"blob.a", exchange_t::server_failure}, {"blob.b", exchange_t::addresses}},
         {{"blob.a", 0, five}, {"blob.b", 0, five}}, true, "blob.b"},
        {"REFUSED: the search ends, as it is still asked", "blob", config_of({"a", "b"}, 1, 5, 1),
         {{"blob.a", exchange_t::refused}},
         {{"blob.a", 0, five}, {"blob", 0, five}}},
        {"FORMERR ends the search", "blob", config_of({"a", "b"}, 1, 5, 1), {{"blob.a", exchange_t::unanswerable}},
         {{"blob.a", 0, five}, {"blob", 0, five}}},
        {"no attempts: nothing asked", "blob", config_of({"a"}, 1, 5, 0), {}, {}},
        {"use-vc: one round", "blob", tcp, {{"blob", exchange_t::no_answer}}, {{"blob", 0, five}, {"blob", 1, five}}},
    };
    for (const search_case& c : cases) {
        std::vector<asked> seen;
        const search_result result =
            search_names(c.host, c.config, c.rotation, [&](const std::string& name, size_t server, milliseconds wait) {
                seen.push_back({name, server, wait});
                const auto answer = c.answers.find(name);
                exchange_result r;
                r.kind = answer == c.answers.end() ? exchange_t::no_such_name : answer->second;
                if (r.kind == exchange_t::addresses)
                    r.addresses = {"192.0.2.7"};
                return r;
            });
        EXPECT_EQ(seen, c.expected) << c.what;
        EXPECT_EQ(result.found, c.found) << c.what;
        EXPECT_EQ(result.found_as, c.found_as) << c.what;
        EXPECT_EQ(result.addresses, c.found ? std::vector<std::string>{"192.0.2.7"} : std::vector<std::string>{})
            << c.what;
        EXPECT_FALSE(result.stopped) << c.what;
    }
}

TEST(SearchNames, EndsAtAStop)
{
    int exchanges = 0;
    const search_result result =
        search_names("blob", config_of({"a", "b"}), 0, [&](const std::string&, size_t, milliseconds) {
            ++exchanges;
            return exchange_result{exchange_t::stopped, {}};
        });
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(exchanges, 1);
}
