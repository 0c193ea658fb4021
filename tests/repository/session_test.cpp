#include "repository/session.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(RepositorySession, ReadsTheSettingsOnceAndOnlyWhenNeeded)
{
    int reads = 0;
    repository_session session([&] {
        ++reads;
        repository_settings settings;
        settings.stall_timeout_seconds = 7;
        return settings;
    });
    EXPECT_EQ(reads, 0);  // a command checks its own arguments first
    EXPECT_EQ(session.transfer().stall_timeout_seconds, 7);
    EXPECT_EQ(session.settings().stall_timeout_seconds, 7);
    EXPECT_EQ(reads, 1);

    repository_session broken([]() -> repository_settings { throw std::runtime_error("VELKIN_SAS_TOKEN is not set"); });
    EXPECT_THROW(broken.settings(), std::runtime_error);
}

TEST(RepositorySession, AsksItsStopCheck)
{
    bool stop = false;
    repository_session session(repository_settings{}, [&] { return stop; });
    EXPECT_FALSE(session.stop_requested());
    stop = true;
    EXPECT_TRUE(session.stop_requested());
    EXPECT_FALSE(repository_session(repository_settings{}).stop_requested());
    EXPECT_TRUE(session.open_handle(transfer_options{}) != nullptr);
}

TEST(RepositorySession, HandsItsProxyAndCaBundleToEveryTransferAndNeverShowsTheProxysPassword)
{
    repository_settings settings;
    settings.custom_endpoint = "https://127.0.0.1:10001/devstoreaccount1";
    settings.proxy = proxy_for(settings.custom_endpoint, [](const std::string& name) {
        return name == "https_proxy" ? std::string("http://velkin:s3cret@127.0.0.1:40809") : std::string();
    });
    settings.ca_bundle = {"/opt/corp-ca.pem", "CURL_CA_BUNDLE", {}};
    repository_session session(settings);
    const transfer_options options = session.transfer();
    ASSERT_TRUE(options.proxy.has_value());
    EXPECT_EQ(options.proxy->url, "http://velkin:s3cret@127.0.0.1:40809");
    EXPECT_EQ(options.ca_bundle.file, "/opt/corp-ca.pem");

    struct told_case {
        transport_failure_t transport;
        long tunnel_status;
        std::string line;
    };
    const told_case cases[] = {
        {transport_failure_t::tunnel_refused, 407,
         "The proxy http://127.0.0.1:40809 (from https_proxy) answered the request for a tunnel to 127.0.0.1:10001 "
         "with 407: it did not accept the user and password in the proxy URL."},
        {transport_failure_t::connection_refused, 0,
         "The proxy http://127.0.0.1:40809 (from https_proxy) refused the connection: nothing there takes connections "
         "on that port."},
        {transport_failure_t::ca_bundle_unreadable, 0,
         "The CA bundle named in CURL_CA_BUNDLE (/opt/corp-ca.pem) cannot be read."},
    };
    for (const auto& c : cases) {
        session.start_operation(operation_t::listing);
        session.failure().transport = c.transport;
        session.failure().tunnel_status = c.tunnel_status;
        const std::vector<std::string> lines = session.explain_failure();
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        for (const auto& line : lines)
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}
