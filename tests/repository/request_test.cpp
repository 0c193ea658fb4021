#include "repository/request.h"

#include "support/http_server.h"
#include "support/process.h"
#include "support/scoped.h"
#include "support/scripted_resolver.h"
#include "support/tunnel_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// One listing request to `endpoint` as a run makes it, retries included.
attempt_result list_once(repository_session& session, const std::string& endpoint)
{
    session.start_operation(operation_t::listing);
    transfer slot(session, session.transfer());
    request_t request;
    request.url = endpoint + "/licensed-no-encrypt?comp=list&sig=secret";
    string_sink body;
    return send_with_retries(session, slot, request, body);
}

}  // namespace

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

TEST(TransferScripted, AProxyIsAskedAgainOnlyWhenAnotherAnswerMayCome)
{
    constexpr int nothing_listens = -1000;
    struct proxy_case {
        const char* what;
        int answer;  // to CONNECT, as tunnel_proxy takes it; or nothing_listens
        int requests;
        transport_failure_t transport;
        std::string line;  // how the line that says why starts
        long tunnel_status;
    };
    const proxy_case cases[] = {
        {"403", 403, 1, transport_failure_t::tunnel_refused, "answered the request for a tunnel to 127.0.0.1:", 403},
        {"407", 407, 1, transport_failure_t::tunnel_refused, "answered the request for a tunnel to 127.0.0.1:", 407},
        {"502", 502, 4, transport_failure_t::tunnel_refused, "answered the request for a tunnel to 127.0.0.1:", 502},
        {"closed", 0, 4, transport_failure_t::connection_lost, "", 0},
        {"200, then closed", tunnel_opened_then_closed, 4, transport_failure_t::tunnel_closed,
         "opened the tunnel to 127.0.0.1:", 200},
        {"nothing listening", nothing_listens, 0, transport_failure_t::connection_refused, "refused the connection", 0},
    };
    for (const auto& c : cases) {
        tunnel_proxy proxy([&](const tunnel_request&) { return c.answer; });
        const int port = c.answer == nothing_listens ? free_loopback_port() : proxy.port();
        const std::string shown = "http://127.0.0.1:" + std::to_string(port);
        repository_settings settings;
        // The proxy answers for the service: nothing listens there.
        settings.custom_endpoint = "https://127.0.0.1:" + std::to_string(free_loopback_port()) + "/acct";
        settings.proxy = proxy_for(settings.custom_endpoint, [&](const std::string& name) {
            return name == "https_proxy" ? "http://velkin:s3cret@127.0.0.1:" + std::to_string(port) : std::string();
        });
        settings.first_retry_wait = std::chrono::milliseconds(1);
        repository_session session(settings);
        const attempt_result result = list_once(session, settings.custom_endpoint);
        EXPECT_FALSE(result.succeeded()) << c.what;
        EXPECT_EQ(result.transport, c.transport) << c.what;
        EXPECT_EQ(result.tunnel_status, c.tunnel_status) << c.what;
        const auto asked = proxy.requests();
        EXPECT_EQ(static_cast<int>(asked.size()), c.requests) << c.what;
        for (const auto& one : asked)
            EXPECT_EQ(one.proxy_authorization, "Basic dmVsa2luOnMzY3JldA==") << c.what;  // velkin:s3cret
        const std::vector<std::string> lines = session.explain_failure();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        const std::string named = c.line.empty() ? "The connection through the proxy " + shown + " (from https_proxy)"
                                                 : "The proxy " + shown + " (from https_proxy) " + c.line;
        EXPECT_EQ(lines[0].rfind(named, 0), 0u) << c.what << ": " << lines[0];
        EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << c.what;
    }
}

// A proxy URL libcurl cannot use, a name that does not resolve: asking again
// changes nothing (the resolver tried its attempts already), and nothing
// goes out.
TEST(TransferScripted, WhatNoRetryMendsIsTriedOnce)
{
    tunnel_proxy proxy([](const tunnel_request&) { return 200; });
    const std::string proxy_port = std::to_string(proxy.port());
    struct once_case {
        const char* what;
        std::string endpoint;
        std::string https_proxy;
        transport_failure_t transport;
        int lookups;
        std::string line;  // how the line that says why starts
    };
    const once_case cases[] = {
        {"a proxy URL libcurl cannot use", "https://blob.test/acct", "http://al%0Aice:pw@127.0.0.1:" + proxy_port,
         transport_failure_t::proxy_unusable, 0, "The proxy in https_proxy is not one libcurl can use"},
        {"the service's name", "https://blob.test/acct", "", transport_failure_t::name_not_resolved, 1,
         "The name blob.test does not resolve"},
        {"the proxy's name", "https://127.0.0.1:9/acct", "http://proxy.test:" + proxy_port,
         transport_failure_t::proxy_not_resolved, 1, "The name of the proxy http://proxy.test:" + proxy_port},
    };
    for (const once_case& c : cases) {
        repository_settings settings;
        settings.custom_endpoint = c.endpoint;
        settings.proxy = proxy_for(c.endpoint, [&](const std::string& name) {
            return name == "https_proxy" ? c.https_proxy : std::string();
        });
        settings.first_retry_wait = std::chrono::milliseconds(1);
        std::map<std::string, lookup_result> answers;
        int lookups = 0;
        repository_session session(settings);
        session.use_resolver(std::make_unique<scripted_resolver>(answers, lookups));
        const attempt_result result = list_once(session, c.endpoint);
        EXPECT_FALSE(result.succeeded()) << c.what;
        EXPECT_EQ(result.transport, c.transport) << c.what;
        EXPECT_EQ(lookups, c.lookups) << c.what;
        const std::vector<std::string> lines = session.explain_failure();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.what << ": " << lines[0];
    }
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(TransferScripted, ACaBundleThatCannotBeReadIsNotAskedAgain)
{
    // libcurl reads the bundle once connected, before TLS says a word.
    scripted_server service({respond(200, "never read")});
    const std::string port = service.endpoint().substr(17, service.endpoint().rfind('/') - 17);
    repository_settings settings;
    settings.custom_endpoint = "https://127.0.0.1:" + port + "/acct";
    settings.ca_bundle = {"/nonexistent/ca.pem", "CURL_CA_BUNDLE", {}, false};
    settings.first_retry_wait = std::chrono::milliseconds(1);
    repository_session session(settings);
    const attempt_result result = list_once(session, settings.custom_endpoint);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.transport, transport_failure_t::ca_bundle_unreadable);
    // The server counts a connection when it takes it, which may be after
    // libcurl gave it up: let any that came be counted.
    const auto waited = std::chrono::steady_clock::now();
    while (service.connection_count() < 1 && std::chrono::steady_clock::now() - waited < std::chrono::minutes(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(service.connection_count(), 1);
    EXPECT_EQ(session.explain_failure(),
              std::vector<std::string>{"The CA bundle named in CURL_CA_BUNDLE (/nonexistent/ca.pem) cannot be read."});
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

namespace {

// One GET of `server` through a session whose stop check is `stop`.
attempt_result get_once(const scripted_server& server, const std::function<bool()>& stop = {})
{
    repository_session session(repository_settings{}, stop);
    transfer slot(session, transfer_options{});
    request_t request;
    request.url = server.endpoint() + "/licensed-no-encrypt?comp=list";
    string_sink body;
    return send_with_retries(session, slot, request, body);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(TransferScripted, ARetryWaitsAsTheAnswerAsksOrBacksOff)
{
    struct wait_case {
        const char* what;
        std::vector<scripted_response> script;
        double at_least;  // seconds
    };
    const wait_case cases[] = {
        {"Retry-After: 2", {respond(503, "", {{"Retry-After", "2"}}), respond(200, "page")}, 2.0},
        {"no Retry-After: about a second", {respond(503), respond(200, "page")}, 0.5},
        {"Retry-After: 0", {respond(503, "", {{"Retry-After", "0"}}), respond(200, "page")}, 0.0},
    };
    for (const auto& c : cases) {
        scripted_server server(c.script);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(get_once(server).succeeded()) << c.what;
        EXPECT_GE(seconds_since(start), c.at_least) << c.what;
        EXPECT_EQ(server.request_count(), 2) << c.what;
    }
}

TEST(TransferScripted, AStopDuringTheWaitEndsItAtOnce)
{
    scripted_server server({respond(503, "", {{"Retry-After", "30"}})});
    const auto start = std::chrono::steady_clock::now();
    const attempt_result result = get_once(server, [&] { return seconds_since(start) > 0.3; });
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.status, 503);
    EXPECT_LT(seconds_since(start), 20.0);  // long before the 30 s the answer asked for
    EXPECT_EQ(server.request_count(), 1);
}

TEST(TransferScripted, ATrickleCountsAsAStall)
{
    scripted_response trickle = respond(200, std::string(4096, 'x'));
    trickle.action = scripted_response::action_t::trickle;
    scripted_server server({trickle, respond(200, "page")});
    repository_session session(repository_settings{});
    transfer_options options;
    // Short, to be quick, yet long enough that the second answer never
    // looks stalled on a loaded machine.
    options.stall_timeout_seconds = 3;
    transfer slot(session, options);
    request_t request;
    request.url = server.endpoint() + "/licensed-no-encrypt?comp=list";
    string_sink body;
    EXPECT_TRUE(send_with_retries(session, slot, request, body).succeeded());
    EXPECT_EQ(body.body, "page");
    EXPECT_EQ(server.request_count(), 2);
}

TEST(TransferScripted, EveryRequestCarriesAFreshClientRequestId)
{
    std::mutex mutex;
    std::vector<std::string> ids;
    scripted_server server([&](const http_request& request) {
        std::lock_guard<std::mutex> lock(mutex);
        auto id = request.headers.find("x-ms-client-request-id");
        ids.push_back(id == request.headers.end() ? "" : id->second);
        return ids.size() < 3 ? respond(500, "", {{"Retry-After", "0"}}) : respond(200, "page");
    });
    EXPECT_TRUE(get_once(server).succeeded());
    ASSERT_EQ(ids.size(), 3u);
    // A random UUID: 8-4-4-4-12 lower-case hex digits, version 4, variant 1.
    const auto is_uuid = [](const std::string& id) {
        if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos)
            return false;
        for (size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos)
                return false;
        }
        return true;
    };
    for (const auto& id : ids)
        EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}
