#include "repository/request.h"

#include "support/http_server.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

struct retry_case {
    bool transport_completed;
    long status;
    int attempts_made;
    bool retry;
};

TEST(ShouldRetry, FollowsTheDefaultPolicy)
{
    const retry_case cases[] = {
        {false, 0, 1, true},    {false, 0, 3, true},   {false, 0, 4, false},
        {true, 408, 1, true},   {true, 500, 1, true},  {true, 503, 3, true},  {true, 503, 4, false},
        {true, 599, 1, true},   {true, 501, 1, false}, {true, 505, 1, false}, {true, 404, 1, false},
        {true, 403, 1, false},  {true, 400, 1, false}, {true, 409, 1, false}, {true, 429, 1, false},
        {true, 200, 1, false},  {true, 206, 1, false}, {true, 304, 1, false}, {true, 499, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_retry(c.transport_completed, c.status, c.attempts_made), c.retry)
            << "completed=" << c.transport_completed << " status=" << c.status << " attempts=" << c.attempts_made;
}

TEST(TransferScripted, PlainHttpNeverGoesThroughAProxy)
{
    // The token travels in the URL: over plain http a proxy would read it.
    scripted_server service({respond(200, "from the service")});
    scripted_server proxy({respond(200, "from the proxy")});
    const std::string proxy_url = "http://127.0.0.1:" + proxy.endpoint().substr(17, proxy.endpoint().rfind('/') - 17);
    scoped_env http_proxy("http_proxy", proxy_url), all_proxy("ALL_PROXY", proxy_url), no_proxy("no_proxy", std::nullopt);
    transfer slot(transfer_options{});
    request_t request;
    request.url = service.endpoint() + "/licensed-no-encrypt/p.zip?sig=secret";
    string_sink body;
    EXPECT_TRUE(send_with_retries(slot, request, body).succeeded());
    EXPECT_EQ(body.body, "from the service");
    EXPECT_EQ(proxy.request_count(), 0);
}

TEST(TransferScripted, AnAnswerBeyondAnyPageIsRefusedAtOnce)
{
    scripted_server server({respond(200, std::string(string_sink::limit + 1, 'x'))});
    transfer slot(transfer_options{});
    request_t request;
    request.url = server.endpoint() + "/licensed-no-encrypt?comp=list";
    string_sink page;
    const attempt_result result = send_with_retries(slot, request, page);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.stopped_by_sink);
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_LE(page.body.size(), string_sink::limit);
}
