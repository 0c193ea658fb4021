#pragma once

// One run's way to the repository: its settings (read from the environment
// once, when first needed), its pool of kept-alive connections and TLS
// sessions, and the check that tells transfers to stop. Built once by the
// command and passed down to every operation, so a run pays one handshake
// per connection it needs instead of one per operation.

#include "diagnosis/failure_facts.h"
#include "repository/address_book.h"
#include "repository/settings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

struct transfer_options {
    // A transfer that receives no byte for this long ends as a transport
    // error; so does one whose connection is not set up in this time (the
    // connect, a proxy's tunnel and the TLS handshake together: names are
    // looked up before).
    long stall_timeout_seconds = 60;
    // libcurl's receive buffer; the parallel download uses a smaller one per stream.
    long buffer_size = 512L * 1024;
    // The proxy of https requests (none: straight to the service, whatever
    // the environment says) and the CA bundle to trust.
    std::optional<proxy_t> proxy;
    ca_bundle_t ca_bundle;
};

// A libcurl easy handle (a CURL*), kept opaque outside the repository's sources.
struct curl_easy_deleter {
    void operator()(void* handle) const;
};
using curl_easy_ptr = std::unique_ptr<void, curl_easy_deleter>;

// Polled by every transfer, at least once a second and between attempts;
// once it returns true, transfers end and are not retried.
using stop_check_fn = std::function<bool()>;
// Where a line for the user goes that is no failure (a token about to expire).
using warn_fn = std::function<void(const std::string&)>;

class repository_session {
public:
    using settings_source = std::function<repository_settings()>;

    // `source` is asked once, on the first use of the settings, so that a
    // command checks its own arguments before the environment.
    explicit repository_session(settings_source source = read_repository_settings, stop_check_fn stop = {},
                                warn_fn warn = {});
    explicit repository_session(repository_settings settings, stop_check_fn stop = {});
    ~repository_session();
    repository_session(const repository_session&) = delete;
    repository_session& operator=(const repository_session&) = delete;

    const repository_settings& settings();
    bool stop_requested() const { return m_stop && m_stop(); }
    const stop_check_fn& stop_check() const { return m_stop; }
    // The time-outs, proxy and CA bundle of every transfer of the run.
    transfer_options transfer();
    void warn(const std::string& line) const
    {
        if (m_warn)
            m_warn(line);
    }

    // What is known of the run's last failed operation, for the line that
    // says why; an operation starts it afresh.
    failure_facts& failure() { return m_failure; }
    void start_operation(operation_t operation);
    // The operation did its work: what its requests noted on the way (a
    // properties request it did without) explains no later failure.
    void operation_succeeded();
    // The lines that say why the last operation failed; none when unknown.
    std::vector<std::string> explain_failure();

    // Waits `how_long`, watching the stop check; false when told to stop.
    bool wait(std::chrono::milliseconds how_long) const;
    // The wait before the attempt after `attempts_made`, as the retry policy
    // says for an answer that carried `retry_after`.
    std::chrono::milliseconds retry_wait(int attempts_made, const std::string& retry_after);
    // A fresh UUID for x-ms-client-request-id: the service logs it beside
    // its own request id.
    std::string new_request_id() const;

    // The addresses of the names a request to `url` through `proxy` needs
    // (address_book), looked up watching the stop check.
    address_book::entries look_up_names(const std::string& url, const std::optional<proxy_t>& proxy) const;
    // The resolver those lookups go to, in place of the one for this
    // process's libcurl (resolver_for_libcurl): before the first lookup.
    void use_resolver(std::unique_ptr<name_resolver> resolver);

    // A new easy handle that draws on the run's pool, set up as every request
    // of ours is: HTTP/1.1 (one TCP stream per transfer), http(s) only, no
    // redirects, the options' proxy or none, the peer verified against the
    // options' CA bundle (a bundle found at a known place checks an https
    // proxy as well), the set-up and stall time-outs, and the stop check,
    // which ends a transfer without waiting for anything of libcurl's.
    // Throws std::runtime_error when libcurl cannot make one.
    curl_easy_ptr open_handle(const transfer_options& options) const;

private:
    struct share_deleter {
        void operator()(void* share) const;
    };

    settings_source m_source;
    std::unique_ptr<repository_settings> m_settings;
    stop_check_fn m_stop;
    warn_fn m_warn;
    failure_facts m_failure;
    mutable std::mt19937_64 m_random{std::random_device{}()};
    bool m_global_ready = false;
    std::unique_ptr<void, share_deleter> m_share;
    // Made on the first name a request needs: a run to a numeric address
    // never reads the resolver's files.
    mutable std::unique_ptr<address_book> m_addresses;
};
