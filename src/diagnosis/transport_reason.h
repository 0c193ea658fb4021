#pragma once

// Why a transfer brought no answer, in plain words: what became of the
// connection, and whose it was (the blob service's, the proxy's, or this
// machine's trust store).

#include "diagnosis/failure_facts.h"

#include <optional>
#include <string>

struct endpoint_parts {
    std::string scheme;
    std::string host;       // without the port
    std::string port;       // empty when the URL names none
    std::string authority;  // host[:port]
};

// The parts of a blob service URL, as written.
endpoint_parts split_endpoint(const std::string& url);

// The line that says why, when the transport's end tells it.
std::optional<std::string> transport_reason(const failure_facts& facts);
