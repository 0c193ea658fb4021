#pragma once

// What a blob service URL says as written: its parts, and where the
// account is in it.

#include <string>
#include <vector>

struct endpoint_parts {
    std::string scheme;
    std::string host;       // without the port
    std::string port;       // empty when the URL names none
    std::string authority;  // host[:port]
};

// The parts of a blob service URL, as written.
endpoint_parts split_endpoint(const std::string& url);

// The folders of an endpoint's path: "http://127.0.0.1:10000/acct/c" -> {"acct", "c"}.
std::vector<std::string> endpoint_path(const std::string& endpoint);

// Where the account is in an endpoint: host-style (acct.blob.core.windows.net)
// names it in the host, path-style (an emulator's 127.0.0.1:10000/acct) in
// the path.
struct account_place {
    std::string name;      // empty: the endpoint names none
    std::string endpoint;  // the account's blob endpoint, as written
    bool more = false;     // the endpoint goes on past the account: a container, say
};
account_place account_in(const std::string& endpoint);
