#pragma once

// The facts about a failed repository operation that can say why it
// failed. Each is noted where it is seen (the request loop, the download,
// the listing); failure_reason puts them into words.

#include "diagnosis/sas_token.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class operation_t { listing, download };

// How a transfer ended that brought no answer.
enum class transport_failure_t {
    none,  // an answer came, or the transfer was ended on this side (a write, a stop)
    name_not_resolved,   // the service's name (failure_facts::unresolved_name)
    proxy_not_resolved,  // the proxy's own name
    proxy_unusable,      // a proxy URL libcurl cannot use: nothing was sent
    connection_refused,
    connect_timed_out,
    network_unreachable,
    certificate_not_verified,
    certificate_for_other_names,  // its chain is trusted, but it names other hosts
    ca_bundle_unreadable,
    tls_handshake_failed,
    setup_timed_out,  // connected, but the tunnel or the TLS handshake did not finish in the stall time
    stalled,          // the request went out, then too few bytes for the stall time-out
    connection_lost,
    tunnel_refused,  // a proxy answered the request for a tunnel with another status than 2xx
    tunnel_closed,   // a proxy opened the tunnel, then it closed before the TLS handshake had an answer
    proxy_failed,    // a SOCKS proxy's handshake failed (failure_facts::proxy_error says how)
    other,
};

struct failure_facts {
    operation_t operation = operation_t::listing;
    std::string endpoint;   // the blob service URL the requests went to
    std::string container;  // the container they asked for
    int64_t now = 0;        // this machine's clock at the failure, seconds since the epoch
    sas_fields_t token;

    // The service's last answer; status 0 when none came.
    long status = 0;
    std::string error_code;     // x-ms-error-code, else the body's Code
    std::string error_message;  // the body's Message and AuthenticationErrorDetail: matched, never shown
    std::string request_id;     // x-ms-request-id
    std::optional<int64_t> service_date;  // the answer's Date

    transport_failure_t transport = transport_failure_t::none;
    long tunnel_status = 0;           // a proxy's answer to the request for a tunnel (CONNECT); 0: none
    long proxy_error = 0;             // a SOCKS proxy's failure, libcurl's CURLproxycode
    std::string certificate_issuer;   // of the certificate that failed verification
    std::string certificate_problem;  // why it failed, in OpenSSL's words
    std::vector<std::string> certificate_names;  // the hosts a certificate for other names is for
    std::string unresolved_name;   // the name that did not resolve on this machine
    std::string service_found_as;  // the full name the service's host was found under by the resolver
    long stall_seconds = 0;           // the stall time-out in force

    // The proxy the requests went through: the variable that named it (empty:
    // none), the proxy as shown, scheme://host:port without its user or
    // password (empty when libcurl cannot use its URL), and whether its URL
    // holds a user and password.
    std::string proxy_variable;
    std::string proxy;
    bool proxy_has_user = false;

    // The CA bundle given to libcurl (empty: its own default), the variable
    // that named it (empty: found at a known place), and the places looked
    // in when none of them held one.
    std::string ca_bundle;
    std::string ca_bundle_variable;
    std::vector<std::string> ca_bundles_looked_in;
    bool ca_bundle_holds_none = false;  // it reads, but holds no certificate libcurl takes

    int local_errno = 0;        // a write or a create on this machine that failed
    std::string local_folder;   // where, as it is to be shown
    bool blob_changed = false;  // the blob was replaced while it downloaded
    // VELKIN_BLOB_ENDPOINT named the endpoint: a cache or proxy may stand
    // between this machine and the account.
    bool endpoint_set = false;

    // A download whose bytes all arrived but do not give the whole-blob MD5
    // the service stores (base64 both), and the package it was of.
    std::string package;
    std::string md5_stored;
    std::string md5_computed;
};

// Whether a proxy (as shown, scheme://host:port) is a SOCKS proxy given
// addresses (socks4, socks5): the service's name is then looked up on this
// machine, not by the proxy.
bool proxy_takes_addresses(const std::string& shown_proxy);

// Forgets what a request noted of its answer or its transport, so that the
// next request's failure is told by its own facts alone.
void forget_request(failure_facts& facts);

// Notes an answer's status and what its headers (names in lower case) tell:
// the error code, the request ID (each kept only when it looks like one, so
// that it can be shown as it is) and the Date.
void note_answer(failure_facts& facts, long status, const std::map<std::string, std::string>& headers);

// Notes what an error answer's XML body adds: its Code when no header gave
// one, and its Message and AuthenticationErrorDetail. A body that is not
// such XML adds nothing.
void note_error_body(failure_facts& facts, const std::string& body);

// How a transfer ended, as libcurl and the TLS probe tell it.
struct transport_end {
    int curl_code = 0;        // a CURLcode
    long os_errno = 0;        // CURLINFO_OS_ERRNO
    // A connection to the first peer (the proxy or the service) was made:
    // libcurl 7.88 tells the connect time only once TLS is done too, so
    // what went over it says so (a CONNECT, a TLS handshake begun).
    bool reached = false;
    long tunnel_status = 0;   // a proxy's answer to CONNECT (CURLINFO_HTTP_CONNECTCODE)
    bool request_sent = false;  // CURLINFO_PRETRANSFER_TIME_T above zero: the set-up was done
    // Of the last TLS connection, when the probe watched it: whether its
    // certificate chain verified, and whether the peer sent anything.
    bool tls_watched = false;
    bool chain_trusted = false;
    bool peer_spoke = false;
};

// How a transfer failed that ended so. A time-out before the peer was
// reached is a connection that timed out; after it and before the request
// went out, a set-up that did not finish; after that, a stall.
transport_failure_t transport_failure_of(const transport_end& end);
