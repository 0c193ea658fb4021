#include "repository/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

const char* const service = "https://corvanepkgs.blob.core.windows.net";

struct proxy_case {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* variable;  // nullptr: no proxy
    std::string shown;     // empty: libcurl cannot use it
    bool has_user = false;
    std::string endpoint = service;
};

}  // namespace

TEST(ProxyFor, ChoosesAsLibcurlDoes)
{
    const std::string proxy = "http://proxy.example:3128";
    const proxy_case cases[] = {
        {"nothing set", {}, nullptr, ""},
        {"https_proxy", {{"https_proxy", proxy}}, "https_proxy", proxy},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, "HTTPS_PROXY", proxy},
        {"lower case first", {{"https_proxy", proxy}, {"HTTPS_PROXY", "http://other.example:1"}}, "https_proxy", proxy},
        {"an empty variable is unset", {{"https_proxy", ""}, {"HTTPS_PROXY", proxy}}, "HTTPS_PROXY", proxy},
        {"all_proxy", {{"all_proxy", proxy}}, "all_proxy", proxy},
        {"ALL_PROXY", {{"ALL_PROXY", proxy}}, "ALL_PROXY", proxy},
        {"https_proxy before all_proxy", {{"all_proxy", "http://other.example:1"}, {"HTTPS_PROXY", proxy}},
         "HTTPS_PROXY", proxy},
        {"http_proxy is for http", {{"http_proxy", proxy}, {"HTTP_PROXY", proxy}}, nullptr, ""},
        // The token travels in the URL: plain http never goes through a proxy.
        {"plain http to loopback", {{"https_proxy", proxy}, {"all_proxy", proxy}, {"http_proxy", proxy}}, nullptr, "",
         false, "http://127.0.0.1:10000/devstoreaccount1"},

        {"no_proxy *", {{"https_proxy", proxy}, {"no_proxy", "*"}}, nullptr, ""},
        {"NO_PROXY *", {{"https_proxy", proxy}, {"NO_PROXY", "*"}}, nullptr, ""},
        {"no_proxy before NO_PROXY", {{"https_proxy", proxy}, {"no_proxy", "example.com"}, {"NO_PROXY", "*"}},
         "https_proxy", proxy},
        {"an empty no_proxy is unset", {{"https_proxy", proxy}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, nullptr, ""},
        {"no_proxy a domain", {{"https_proxy", proxy}, {"no_proxy", ".windows.net"}}, nullptr, ""},
        {"no_proxy the host", {{"https_proxy", proxy}, {"no_proxy", "corvanepkgs.blob.core.windows.net"}}, nullptr, ""},
        {"no_proxy another host", {{"https_proxy", proxy}, {"no_proxy", "other.blob.core.windows.net"}}, "https_proxy",
         proxy},
        {"no_proxy without the port", {{"https_proxy", proxy}, {"no_proxy", "blobs.example.com"}}, nullptr, "", false,
         "https://blobs.example.com:8443/acct"},
        {"no_proxy with a port matches nothing", {{"https_proxy", proxy}, {"no_proxy", "blobs.example.com:8443"}},
         "https_proxy", proxy, false, "https://blobs.example.com:8443/acct"},
        {"no_proxy an address range", {{"https_proxy", proxy}, {"no_proxy", "localhost,127.0.0.0/8"}}, nullptr, "",
         false, "https://127.0.0.1:10001/acct"},
        {"an IPv6 host, matched as a name", {{"https_proxy", proxy}, {"no_proxy", "2001:db8::1"}}, nullptr, "", false,
         "https://[2001:db8::1]/acct"},

        {"user and password never shown", {{"https_proxy", "http://velkin:s3cr%40t@proxy.example:3128"}}, "https_proxy",
         proxy, true},
        {"a user alone", {{"https_proxy", "http://velkin@proxy.example:3128"}}, "https_proxy", proxy, true},
        {"no scheme: http", {{"https_proxy", "proxy.example:3128"}}, "https_proxy", proxy},
        {"no port: 1080", {{"https_proxy", "http://proxy.example"}}, "https_proxy", "http://proxy.example:1080"},
        {"https, no port: 443", {{"https_proxy", "https://proxy.example/"}}, "https_proxy", "https://proxy.example:443"},
        {"SOCKS", {{"all_proxy", "socks5h://127.0.0.1"}}, "all_proxy", "socks5h://127.0.0.1:1080"},
        {"scheme in capitals", {{"https_proxy", "HTTP://proxy.example:3128"}}, "https_proxy", proxy},
        {"an IPv6 proxy", {{"https_proxy", "http://[::1]:3128"}}, "https_proxy", "http://[::1]:3128"},
        {"a scheme libcurl refuses", {{"https_proxy", "ftp://proxy.example:21"}}, "https_proxy", ""},
        {"a guessed scheme libcurl refuses", {{"https_proxy", "ftp.example.com:21"}}, "https_proxy", ""},
        {"not a URL", {{"https_proxy", "http://[::1"}}, "https_proxy", ""},
        // libcurl would pass over these, asking the service directly.
        {"a user decoding to a line feed", {{"https_proxy", "http://al%0Aice:pw@proxy.example:3128"}}, "https_proxy",
         "", true},
        {"a password decoding to a carriage return", {{"https_proxy", "http://alice:p%0Dw@proxy.example:3128"}},
         "https_proxy", "", true},
        {"a user decoding to a NUL", {{"https_proxy", "http://al%00ice:pw@proxy.example:3128"}}, "https_proxy", "",
         true},
        {"a user decoding to a unit separator", {{"https_proxy", "http://al%1Fice:pw@proxy.example:3128"}},
         "https_proxy", "", true},
        {"a password decoding to a space, a percent sign and a DEL",
         {{"https_proxy", "http://alice:a%20b%25%7F@proxy.example:3128"}}, "https_proxy", proxy, true},
    };
    for (const auto& c : cases) {
        const auto found = proxy_for(c.endpoint, [&](const std::string& name) {
            const auto value = c.environment.find(name);
            return value == c.environment.end() ? std::string() : value->second;
        });
        if (!c.variable) {
            EXPECT_FALSE(found.has_value()) << c.what << ": " << (found ? found->url : "");
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->variable, c.variable) << c.what;
        EXPECT_EQ(found->url, c.environment.at(c.variable)) << c.what;
        EXPECT_EQ(found->shown, c.shown) << c.what;
        EXPECT_EQ(found->has_user, c.has_user) << c.what;
        EXPECT_EQ(found->shown.find("s3cr"), std::string::npos) << c.what;
    }
}

TEST(NoProxyMatches, ReadsTheListAsLibcurlDoes)
{
    struct match_case {
        const char* host;
        const char* no_proxy;
        bool matches;
    };
    const match_case cases[] = {
        {"corvanepkgs.blob.core.windows.net", "*", true},
        {"a.example.com", "*,other.com", false},  // "*" counts alone only
        {"a.example.com", "*, example.com", true},
        {"a.example.com", "example.com", true},
        {"a.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"example.com", "example.com.", true},
        {"example.com.", "example.com", true},
        {"EXAMPLE.com", "example.COM", true},
        {"nonexample.com", "example.com", false},
        {"example.com", "a.example.com", false},
        {"b.com", "a.com, b.com", true},
        {"b.com", "a.com b.com", true},
        {"b.com", "a.com,,\tb.com", true},
        {"c.com", "a.com,b.com", false},
        {"blobs.example.com", "blobs.example.com:8443", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.168.1.5", "192.168.1.0/24", true},
        {"192.168.2.5", "192.168.1.0/24", false},
        {"10.0.0.1", "10.0.0.0/0", false},  // /0 asks for the whole address
        {"127.0.0.1", "127.0.0.1/33", false},
        {"127.0.0.1", "localhost", false},  // no name is resolved
        {"127.0.0.1", "127.0.0.0", false},
        {"a.com", "", false},
        {"", "*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(no_proxy_matches(c.host, c.no_proxy), c.matches) << c.host << " / " << c.no_proxy;
}
