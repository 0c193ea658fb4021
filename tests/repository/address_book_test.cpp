/*
 * Checks which names have to be looked up for a request and how address_book keeps the addresses
 * it found. The first test passes URLs and proxies straight to names_libcurl_resolves; the others
 * call look_up with resolvers whose answers or timing the test controls, and compare the
 * host:port:addresses entries. The clock is moved by hand, so addresses age without sleeping.
 * Refreshes run on another thread, so a test settles the book or waits on the resolver before it
 * reads a count.
 */
#include "repository/address_book.h"

#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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
    // The resolver works on this very map and on `lookups`: a name erased here after a book is
    // built fails on that book's next lookup.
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
    // Two from the first book plus the proxy's failed one; a 4 would mean that the service's name
    // was asked after all.
    EXPECT_EQ(lookups, 3);
}

namespace {

// A clock the test moves.
struct test_clock {
    address_book::clock::time_point now{};
    // The function returned points back at this object, so the clock must outlive each book that
    // was given it.
    std::function<address_book::clock::time_point()> reader()
    {
        return [this] { return now; };
    }
};

}  // namespace

TEST(AddressBook, RefreshesStaleAddressesBehindTheRequestsAndKeepsThemWhenARefreshFails)
{
    std::map<std::string, lookup_result> answers = {{"blob.test", resolved({"192.0.2.30"})}};
    int lookups = 0;
    test_clock time;
    address_book book(std::make_unique<scripted_resolver>(answers, lookups), std::chrono::seconds(60), time.reader());
    const std::string url = "https://blob.test/acct";
    const strings first{"blob.test:443:192.0.2.30"}, second{"blob.test:443:192.0.2.31"};
    struct step_t {
        const char* what;
        int seconds;               // the clock before the lookup
        const char* answer;        // what the name server says from now on; nullptr: nothing
        strings served;            // at once, by this lookup
        int lookups;               // asked of the resolver so far, once the refreshes are taken
    };
    // Age counts from the last refresh, whether it found anything or not, and 60 seconds is
    // already stale. The refresh at 60 brings .31, which first serves at 61. At 121 that answer is
    // 61 seconds old, the refresh fails and .31 stays; 150 is only 29 seconds on, so nothing is
    // asked; 181 is 60 seconds on, and the refresh then finds the .32 that serves at 182.
    const step_t steps[] = {
        {"a first lookup is waited for", 0, "192.0.2.30", first, 1},
        {"within the minute: not asked", 59, "192.0.2.31", first, 1},
        {"stale: the old ones serve, a refresh goes", 60, "192.0.2.31", first, 2},
        {"what the refresh found serves next", 61, nullptr, second, 2},
        {"stale again: a refresh that fails", 121, nullptr, second, 3},
        {"the failed refresh counts for a minute", 150, nullptr, second, 3},
        {"then it is asked again", 181, "192.0.2.32", second, 4},
        {"and that answer serves", 182, nullptr, strings{"blob.test:443:192.0.2.32"}, 4},
    };
    for (const step_t& step : steps) {
        time.now = address_book::clock::time_point{} + std::chrono::seconds(step.seconds);
        if (step.answer)
            answers["blob.test"] = resolved({step.answer});
        else
            answers.clear();
        const address_book::entries found = book.look_up(url, std::nullopt, {});
        EXPECT_EQ(found.resolve, step.served) << step.what;
        EXPECT_FALSE(found.failed) << step.what;
        // Waits for a refresh this lookup may have started. Without it the count could be read too
        // early, and the next step could change `answers` while the refresh reads it.
        book.settle();
        EXPECT_EQ(lookups, step.lookups) << step.what;
    }
    // Once the addresses are gone, a name that does not resolve fails.
    address_book fresh(std::make_unique<scripted_resolver>(answers, lookups));
    // The last step left `answers` empty. A failed first lookup is not kept, so the same book asks
    // again below and passes on that it was stopped.
    ASSERT_TRUE(fresh.look_up(url, std::nullopt, {}).failed);
    answers["blob.test"] = {lookup_result::status_t::stopped, {}, {}};
    EXPECT_TRUE(fresh.look_up(url, std::nullopt, {}).stopped);
}

namespace {

// A resolver whose refreshes (lookups off the thread that made it) wait
// until the test lets them answer, or their stop check says so.
class held_resolver final : public name_resolver {
public:
    lookup_result look_up(const std::string&, const std::function<bool()>& stop) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_lookups;
        if (std::this_thread::get_id() == m_owner)
            return resolved({"192.0.2.40"});
        ++m_off_thread;
        m_changed.notify_all();
        // Nothing notifies when the stop check turns true, so the wait wakes every 10 ms to ask
        // it. Waiting releases the mutex, which lets let_go() and lookups() in meanwhile.
        while (!m_let_go && !(stop && stop()))
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        return m_let_go ? resolved({"192.0.2.41"}) : lookup_result{lookup_result::status_t::stopped, {}, {}};
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_let_go = true;
        m_changed.notify_all();
    }
    void wait_for_refresh()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is tested before waiting, so a refresh that began earlier is not missed. There
        // is no time limit: the test hangs if no refresh starts.
        m_changed.wait(lock, [this] { return m_off_thread > 0; });
    }
    int lookups()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lookups;
    }

private:
    std::thread::id m_owner = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_lookups = 0, m_off_thread = 0;
    bool m_let_go = false;
};

}  // namespace

TEST(AddressBook, ARefreshThatHangsHoldsNoRequestUp)
{
    // The name server went silent after the first lookup: every request
    // goes on with the known addresses while one refresh waits.
    test_clock time;
    auto owned = std::make_unique<held_resolver>();
    held_resolver& resolver = *owned;
    const std::string url = "https://blob.test/acct";
    const strings known{"blob.test:443:192.0.2.40"};
    {
        address_book book(std::move(owned), std::chrono::seconds(60), time.reader());
        EXPECT_EQ(book.look_up(url, std::nullopt, {}).resolve, known);
        time.now += std::chrono::seconds(61);
        for (int request = 0; request < 5; ++request)
            EXPECT_EQ(book.look_up(url, std::nullopt, {}).resolve, known) << request;
        resolver.wait_for_refresh();
        EXPECT_EQ(resolver.lookups(), 2);  // one refresh, however many requests
        resolver.let_go();
        book.settle();
        EXPECT_EQ(book.look_up(url, std::nullopt, {}).resolve, strings{"blob.test:443:192.0.2.41"});
    }
    // A book that goes ends a refresh still waiting.
    auto again = std::make_unique<held_resolver>();
    held_resolver& second = *again;
    {
        // With a maximum age of zero the addresses are stale as soon as they are stored, so the
        // second lookup starts a refresh with the clock standing still.
        address_book book(std::move(again), std::chrono::seconds(0), time.reader());
        (void)book.look_up(url, std::nullopt, {});
        (void)book.look_up(url, std::nullopt, {});
        // let_go() is not called for this resolver: its refresh can end only by the stop check,
        // which the book's destructor has to make true at the closing brace.
        second.wait_for_refresh();
    }
}
