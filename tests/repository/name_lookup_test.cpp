#include "repository/name_lookup.h"

#include "support/name_server.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using strings = std::vector<std::string>;

resolver_config config_of(const name_server& server, strings search, int timeout = 30, int attempts = 2)
{
    resolver_config config;
    config.name_servers = {server.address()};
    config.search = std::move(search);
    config.timeout_seconds = timeout;
    config.attempts = attempts;
    return config;
}

}  // namespace

TEST(RulesResolver, HostsFirstThenTheNameServersBySearchList)
{
    name_server server(answering({{"blob.test", {"10.1.2.3"}}, {"other.test", {"10.1.2.4"}}}));
    scoped_temp_dir files;
    const std::string hosts = (files.path() / "hosts").string();
    write_file(hosts, "127.0.0.1 localhost\n10.9.8.7 blob.test fromhosts\n");
    struct lookup_case {
        const char* what;
        std::string host;
        lookup_result::status_t status;
        strings addresses;
        std::string found_as;
        size_t queries;  // the server's
    };
    const lookup_case cases[] = {
        {"in the hosts file", "fromhosts", lookup_result::status_t::found, {"10.9.8.7"}, "fromhosts", 0},
        {"the hosts file before the server", "blob.test", lookup_result::status_t::found, {"10.9.8.7"}, "blob.test", 0},
        {"through the search list", "other", lookup_result::status_t::found, {"10.1.2.4"}, "other.test", 2},
        {"nowhere", "nowhere", lookup_result::status_t::not_found, {}, "", 4},
    };
    for (const lookup_case& c : cases) {
        const size_t before = server.queries().size();
        auto resolver = make_rules_resolver(config_of(server, {"test"}), hosts, server.port());
        const lookup_result result = resolver->look_up(c.host, {});
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.addresses, c.addresses) << c.what;
        EXPECT_EQ(result.found_as, c.found_as) << c.what;
        EXPECT_EQ(server.queries().size() - before, c.queries) << c.what;
    }
}

// A silent server would hold the lookup for a minute: a stop ends it at once.
TEST(RulesResolver, EndsAtAStop)
{
    name_server server(silent());
    scoped_temp_dir files;
    auto resolver = make_rules_resolver(config_of(server, {}), (files.path() / "no-hosts").string(), server.port());
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        EXPECT_TRUE(server.wait_for_queries(1, 30));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolver->look_up("blob.test", [&stop] { return stop.load(); }).status,
              lookup_result::status_t::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    stopper.join();
}

TEST(SystemResolver, FindsWhatGetaddrinfoFinds)
{
    auto resolver = make_system_resolver();
    const lookup_result local = resolver->look_up("localhost", {});
    EXPECT_EQ(local.status, lookup_result::status_t::found);
    EXPECT_FALSE(local.addresses.empty());
    const lookup_result address = resolver->look_up("192.0.2.5", {});
    EXPECT_EQ(address.status, lookup_result::status_t::found);
    EXPECT_EQ(address.addresses, strings{"192.0.2.5"});
}
