#pragma once

// The run's pool of kept-alive connections and TLS sessions. Every request
// of a run, listing pages and downloads alike, takes its connection from
// here, so a run pays one handshake per connection it needs instead of one
// per operation.

#include <memory>

struct transfer_options {
    long connect_timeout_seconds = 30;
    // A transfer that receives no byte for this long ends as a transport error.
    long stall_timeout_seconds = 60;
    // libcurl's receive buffer; the parallel download uses a smaller one per stream.
    long buffer_size = 512L * 1024;
};

// A libcurl easy handle (a CURL*), kept opaque outside the repository's sources.
struct curl_easy_deleter {
    void operator()(void* handle) const;
};
using curl_easy_ptr = std::unique_ptr<void, curl_easy_deleter>;

// A new easy handle that draws on the pool, set up as every request of ours
// is: HTTP/1.1 (one TCP stream per transfer), http(s) only, no redirects,
// the peer verified against the system's trust store or the bundle named by
// CURL_CA_BUNDLE or SSL_CERT_FILE, the connect and stall time-outs.
// Throws std::runtime_error when libcurl cannot make one.
curl_easy_ptr pooled_handle(const transfer_options& options);

// A check every transfer polls, at least once a second and between
// attempts; once it returns true, transfers end and are not retried. Null:
// nothing stops them.
using stop_check_fn = bool (*)();
void set_stop_check(stop_check_fn check);
bool stop_requested();
