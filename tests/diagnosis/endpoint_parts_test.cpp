/*
 * Checks how an endpoint URL is split into an account name, the endpoint of that account alone,
 * and a flag for further path after it.
 */
#include "diagnosis/endpoint_parts.h"

#include <gtest/gtest.h>

TEST(AccountIn, FindsTheAccountInTheHostOrThePath)
{
    // Empty path segments are skipped: //acct//licensed-no-encrypt/ gives acct, an endpoint ending
    // in /acct, and more set. A trailing slash alone does not set it. Where no account is found,
    // the name is empty and the endpoint stays whole.
    const struct {
        const char* endpoint;
        const char* name;
        const char* account_endpoint;
        bool more;
    } cases[] = {
        {"https://corvanepkgs.blob.core.windows.net", "corvanepkgs", "https://corvanepkgs.blob.core.windows.net", false},
        {"https://corvanepkgs.blob.core.chinacloudapi.cn/licensed-no-encrypt", "corvanepkgs",
         "https://corvanepkgs.blob.core.chinacloudapi.cn", true},
        {"http://127.0.0.1:10000/devstoreaccount1", "devstoreaccount1", "http://127.0.0.1:10000/devstoreaccount1", false},
        {"http://127.0.0.1:10000/devstoreaccount1/", "devstoreaccount1", "http://127.0.0.1:10000/devstoreaccount1", false},
        {"http://127.0.0.1:10000//acct//licensed-no-encrypt/", "acct", "http://127.0.0.1:10000/acct", true},
        {"http://[::1]:10000/acct/a/b", "acct", "http://[::1]:10000/acct", true},
        {"https://cache.example:8443", "", "https://cache.example:8443", false},
    };
    for (const auto& c : cases) {
        const account_place found = account_in(c.endpoint);
        EXPECT_EQ(found.name, c.name) << c.endpoint;
        EXPECT_EQ(found.endpoint, c.account_endpoint) << c.endpoint;
        EXPECT_EQ(found.more, c.more) << c.endpoint;
    }
}
