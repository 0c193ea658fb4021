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
    name_not_resolved,
    proxy_not_resolved,
    connection_refused,
    connect_timed_out,
    network_unreachable,
    certificate_not_verified,
    ca_bundle_unreadable,
    tls_handshake_failed,
    stalled,  // connected, then too few bytes for the stall time-out
    connection_lost,
    tunnel_refused,  // a proxy answered the request for a tunnel with another status than 2xx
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

// How a transfer failed that libcurl ended with `curl_code` (a CURLcode),
// with `os_errno` its CURLINFO_OS_ERRNO, `connected` whether a connection
// to the peer was made (CURLINFO_CONNECT_TIME_T above zero: a time-out
// before that is a connection that timed out, after it a stall) and
// `tunnel_status` a proxy's answer to CONNECT (CURLINFO_HTTP_CONNECTCODE).
transport_failure_t transport_failure_of(int curl_code, long os_errno, bool connected, long tunnel_status);
