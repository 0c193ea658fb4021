#include "repository/resolver_files.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

struct config_case {
    const char* what;
    resolver_sources sources;
    strings name_servers;
    strings search;
    int timeout = 5;
    int attempts = 2;
    int ndots = 1;
    bool rotate = false;
    bool no_tld_query = false;
    bool no_aaaa = false;
    bool use_vc = false;
};

resolver_sources file(const std::string& text, std::string host_name = "box")
{
    return {text, std::nullopt, std::nullopt, std::move(host_name)};
}

const strings loopback = {"127.0.0.1"};

}  // namespace

TEST(ReadResolverConfig, ReadsAsGlibcDoes)
{
    const config_case cases[] = {
        {"nothing", file(""), loopback, {}},
        {"no file", {std::nullopt, std::nullopt, std::nullopt, "box"}, loopback, {}},
        {"servers, the first three; 127.1 as inet_aton reads it",
         file("nameserver 10.0.0.1\nnameserver ::1\nnameserver 127.1\nnameserver 10.0.0.4\n"),
         {"10.0.0.1", "::1", "127.0.0.1"}, {}},
        {"what is no address is passed over; a scope is dropped",
         file("nameserver\nnameserver bogus\nnameserver 1.2.3.4x\nnameserver fe80::1%eth0\n"), {"fe80::1"}, {}},
        {"inet_aton stops at a blank", file("nameserver 10.0.0.1 # the office\n"), {"10.0.0.1"}, {}},
        {"comments", file("# nameserver 1.1.1.1\n; nameserver 2.2.2.2\n;search x\n"), loopback, {}},
        {"a keyword needs a blank after it", file("nameserver10.0.0.1\nsearchx.example\ndomain\n"), loopback, {}},
        {"a tab after the keyword", file("nameserver\t10.0.0.9\nsearch\ta.example\n"), {"10.0.0.9"}, {"a.example"}},
        {"search", file("search a.example b.example\n"), loopback, {"a.example", "b.example"}},
        {"blanks within search", file("search \ta.example\t\tb.example \n"), loopback, {"a.example", "b.example"}},
        {"the last of domain and search wins", file("domain x.example\nsearch a b\n"), loopback, {"a", "b"}},
        {"the last of search and domain wins", file("search a b\ndomain x.example other\n"), loopback, {"x.example"}},
        {"an empty search keeps the one before", file("search a\nsearch \n"), loopback, {"a"}},
        {"without a search list, the host name's domain", file("", "build.corp.example"), loopback, {"corp.example"}},
        {"a host name without a dot gives none", file("", "build"), loopback, {}},
        {"LOCALDOMAIN over the file", {"search a\ndomain b\n", "env.example other", std::nullopt, "x.y"}, loopback,
         {"env.example", "other"}},
        {"LOCALDOMAIN empty: the root", {"search a\n", "", std::nullopt, "x.y"}, loopback, {""}},
        {"options", file("options timeout:1 attempts:1 rotate ndots:3\n"), loopback, {}, 1, 1, 3, true},
        {"options capped as glibc caps them", file("options timeout:99 attempts:9 ndots:40\n"), loopback, {}, 30, 5, 15},
        {"no attempts and no timeout", file("options timeout:0 attempts:0\n"), loopback, {}, 0, 0},
        {"a negative ndots wraps in four bits", file("options ndots:-1\n"), loopback, {}, 5, 2, 15},
        {"numbers as atoi reads them, from the colon on", file("options timeout:2x attempts:x ndots: 4\n"), loopback, {}, 2, 0, 4},
        {"flags matched by their start", file("options rotatex no-tld-query no-aaaa use-vc edns0 trust-ad\n"),
         loopback, {}, 5, 2, 1, true, true, true, true},
        {"no_tld_query too", file("options no_tld_query\n"), loopback, {}, 5, 2, 1, false, true},
        {"a later options line goes on", file("options timeout:1\noptions timeout:2 attempts:3\n"), loopback, {}, 2, 3},
        {"RES_OPTIONS over the file", {"options timeout:1 rotate\n", std::nullopt, "timeout:4 attempts:3", "box"},
         loopback, {}, 4, 3, 1, true},
    };
    for (const config_case& c : cases) {
        const resolver_config config = read_resolver_config(c.sources);
        EXPECT_EQ(config.name_servers, c.name_servers) << c.what;
        EXPECT_EQ(config.search, c.search) << c.what;
        EXPECT_EQ(config.timeout_seconds, c.timeout) << c.what;
        EXPECT_EQ(config.attempts, c.attempts) << c.what;
        EXPECT_EQ(config.ndots, c.ndots) << c.what;
        EXPECT_EQ(config.rotate, c.rotate) << c.what;
        EXPECT_EQ(config.no_tld_query, c.no_tld_query) << c.what;
        EXPECT_EQ(config.no_aaaa, c.no_aaaa) << c.what;
        EXPECT_EQ(config.use_vc, c.use_vc) << c.what;
    }
}

TEST(HostsAddresses, FindsEveryLineOfTheName)
{
    const std::string hosts = "127.0.0.1 localhost\n"
                              "::1\tlocalhost ip6-localhost\n"
                              "10.1.2.3 blob.test blob # the service\n"
                              "10.1.2.4 Blob.Test\n"
                              "#10.9.9.9 blob.test\n"
                              "bogus blob.test\n"
                              "10.1.2.5\n";
    const struct {
        const char* name;
        strings addresses;
    } cases[] = {
        {"blob.test", {"10.1.2.3", "10.1.2.4"}},
        {"BLOB", {"10.1.2.3"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"ip6-localhost", {"::1"}},
        {"blob.test.", {}},
        {"missing", {}},
        {"10.1.2.5", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hosts_addresses(hosts, c.name), c.addresses) << c.name;
}
