#pragma once

// What one attempt of a request asks for, and what it brought back: the
// answer, or how the transport ended and what tells why.

#include "diagnosis/failure_facts.h"
#include "diagnosis/tls_issuer.h"
#include "repository/headers.h"

#include <string>
#include <vector>

struct request_t {
    bool head = false;
    std::string url;                   // signed
    std::string range;                 // "first-last"; empty for the whole resource
    std::vector<std::string> headers;  // beyond x-ms-version and x-ms-date
};

struct attempt_result {
    bool transport_completed = false;
    long status = 0;
    header_map headers;
    bool stopped_by_sink = false;
    // What says why an attempt failed: how the transport ended, and the
    // start of an error answer's body.
    transport_failure_t transport = transport_failure_t::none;
    long tunnel_status = 0;  // a proxy's answer to the request for a tunnel; 0: none came
    long proxy_error = 0;    // a SOCKS proxy's failure, libcurl's CURLproxycode
    tls_issuer_probe::finding certificate;
    std::string unresolved_name;   // the name velkin's lookup found no address for
    std::string service_found_as;  // the full name the service's host was found under
    std::string error_body;
    bool succeeded() const { return transport_completed && status >= 200 && status < 300 && !stopped_by_sink; }
};
