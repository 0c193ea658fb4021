#include "repository/address_book.h"

#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using strings = std::vector<std::string>;

proxy_t proxy_at(const std::string& shown)
{
    proxy_t proxy;
    proxy.url = shown;
    proxy.shown = shown;
    proxy.variable = "https_proxy";
    return proxy;
}

const std::string service = "https://acct.blob.core.windows.net/licensed-no-encrypt?comp=list";

}  // namespace

TEST(NamesLibcurlResolves, AreTheProxysAndThoseItLeavesToThisMachine)
{
    struct names_case {
        const char* what;
        std::string url;
        std::optional<proxy_t> proxy;
        strings names;  // host:port, the proxy's marked with a "*"
    };
    const names_case cases[] = {
        {"straight", service, std::nullopt, {"acct.blob.core.windows.net:443"}},
        {"another port", "https://blob.test:8443/acct", std::nullopt, {"blob.test:8443"}},
        {"plain http to loopback", "http://127.0.0.1:10000/acct", std::nullopt, {}},
        {"an IPv6 address", "https://[::1]:8443/acct", std::nullopt, {}},
        {"localhost", "https://localhost:8443/acct", std::nullopt, {}},
        {"a name under localhost", "https://blob.LOCALHOST:8443/acct", std::nullopt, {}},
        {"an http proxy looks the service up", service, proxy_at("http://proxy.test:3128"), {"*proxy.test:3128"}},
        {"an https proxy", service, proxy_at("https://proxy.test:443"), {"*proxy.test:443"}},
        {"socks5: addresses from here", service, proxy_at("socks5://proxy.test:1080"),
         {"*proxy.test:1080", "acct.blob.core.windows.net:443"}},
        {"socks4 too", service, proxy_at("socks4://10.0.0.1:1080"), {"acct.blob.core.windows.net:443"}},
        {"socks5h: names to the proxy", service, proxy_at("socks5h://proxy.test:1080"), {"*proxy.test:1080"}},
        {"socks4a too", service, proxy_at("socks4a://proxy.test:1080"), {"*proxy.test:1080"}},
    };
    for (const names_case& c : cases) {
        strings names;
        for (const needed_name& name : names_libcurl_resolves(c.url, c.proxy))
            names.push_back((name.proxy ? "*" : "") + name.host + ":" + name.port);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(AddressBook, LooksUpWhatItDoesNotKnowAndHandsLibcurlTheAddresses)
{
    std::map<std::string, lookup_result> answers = {
        {"acct.blob.core.windows.net", resolved({"192.0.2.10", "2001:db8::10"}, "acct.blob.core.windows.net")},
        {"proxy.test", resolved({"192.0.2.20"})},
    };
    int lookups = 0;
    address_book book(std::make_unique<scripted_resolver>(answers, lookups));

    address_book::entries first = book.look_up(service, proxy_at("socks5://proxy.test:1080"), {});
    EXPECT_EQ(first.resolve,
              (strings{"proxy.test:1080:192.0.2.20", "acct.blob.core.windows.net:443:192.0.2.10,[2001:db8::10]"}));
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(first.service_found_as, "acct.blob.core.windows.net");
    EXPECT_EQ(lookups, 2);
    // Known from the last minute: not asked again.
    EXPECT_EQ(book.look_up(service, std::nullopt, {}).resolve, strings{first.resolve[1]});
    EXPECT_EQ(lookups, 2);

    // The proxy's name fails: the service's is not asked.
    address_book fresh(std::make_unique<scripted_resolver>(answers, lookups));
    answers.erase("proxy.test");
    const address_book::entries failed = fresh.look_up(service, proxy_at("socks5://proxy.test:1080"), {});
    ASSERT_TRUE(failed.failed);
    EXPECT_EQ(failed.failed->host, "proxy.test");
    EXPECT_TRUE(failed.failed->proxy);
    EXPECT_EQ(lookups, 3);
}

TEST(AddressBook, KeepsOlderAddressesWhenALaterLookupFails)
{
    std::map<std::string, lookup_result> answers = {{"blob.test", resolved({"192.0.2.30"})}};
    int lookups = 0;
    address_book book(std::make_unique<scripted_resolver>(answers, lookups), std::chrono::seconds(0));
    const std::string url = "https://blob.test/acct";
    EXPECT_EQ(book.look_up(url, std::nullopt, {}).resolve, strings{"blob.test:443:192.0.2.30"});
    answers["blob.test"] = resolved({"192.0.2.31"});
    EXPECT_EQ(book.look_up(url, std::nullopt, {}).resolve, strings{"blob.test:443:192.0.2.31"});
    answers.clear();
    const address_book::entries stale = book.look_up(url, std::nullopt, {});
    EXPECT_EQ(stale.resolve, strings{"blob.test:443:192.0.2.31"});
    EXPECT_FALSE(stale.failed);
    EXPECT_EQ(lookups, 3);

    answers["blob.test"] = {lookup_result::status_t::stopped, {}, {}};
    EXPECT_TRUE(book.look_up(url, std::nullopt, {}).stopped);
}
