#include "repository/request.h"

#include "support/http_server.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

TEST(TransferScripted, PlainHttpNeverGoesThroughAProxy)
{
    // The token travels in the URL: over plain http a proxy would read it.
    scripted_server service({respond(200, "from the service")});
    scripted_server proxy({respond(200, "from the proxy")});
    const std::string proxy_url = "http://127.0.0.1:" + proxy.endpoint().substr(17, proxy.endpoint().rfind('/') - 17);
    scoped_env http_proxy("http_proxy", proxy_url), all_proxy("ALL_PROXY", proxy_url), no_proxy("no_proxy", std::nullopt);
    repository_session session(repository_settings{});
    transfer slot(session, transfer_options{});
    request_t request;
    request.url = service.endpoint() + "/licensed-no-encrypt/p.zip?sig=secret";
    string_sink body;
    EXPECT_TRUE(send_with_retries(session, slot, request, body).succeeded());
    EXPECT_EQ(body.body, "from the service");
    EXPECT_EQ(proxy.request_count(), 0);
}

TEST(TransferScripted, AnAnswerBeyondAnyPageIsRefusedAtOnce)
{
    scripted_server server({respond(200, std::string(string_sink::limit + 1, 'x'))});
    repository_session session(repository_settings{});
    transfer slot(session, transfer_options{});
    request_t request;
    request.url = server.endpoint() + "/licensed-no-encrypt?comp=list";
    string_sink page;
    const attempt_result result = send_with_retries(session, slot, request, page);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.stopped_by_sink);
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_LE(page.body.size(), string_sink::limit);
}
