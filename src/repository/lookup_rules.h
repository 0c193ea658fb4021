#pragma once

// The order in which glibc's resolver asks its name servers for a name:
// which full names (the search list, the name as it is), which server,
// how long each try waits, and what ends the search. Pure rules: the
// exchanges themselves are the caller's, so the statically linked program
// takes as long over a name, and gives up on it as soon, as the system's
// programs do.

#include "repository/resolver_files.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// What one exchange brought: the query for one full name (its IPv4 and IPv6
// addresses asked together) to one name server, as glibc's sending loop
// tells its outcomes apart.
enum class exchange_t {
    addresses,       // the name has addresses of a kind asked for
    no_such_name,    // NXDOMAIN
    no_data,         // the name, without an address of the kinds asked for
    unanswerable,    // FORMERR: the search ends
    server_failure,  // SERVFAIL: the next server; after the last, the next domain
    refused,         // REFUSED, NOTIMP or an answer from a server that knows nothing: the next server
    no_answer,       // nothing within the wait: the next server
    unreachable,     // the server's port is closed: the next server at once
    stopped,         // the run is ending
};

struct exchange_result {
    exchange_t kind = exchange_t::no_answer;
    std::vector<std::string> addresses;
};

// One exchange: `name` asked of name server `server` (an index into the
// configuration's), waiting at most `wait` for the answers.
using exchange_fn =
    std::function<exchange_result(const std::string& name, size_t server, std::chrono::milliseconds wait)>;

struct search_result {
    bool found = false;
    bool stopped = false;
    std::vector<std::string> addresses;
    std::string found_as;  // the full name that had them
};

// How long glibc waits for an answer from server `index` of `count` with
// "timeout:" `timeout_seconds`: the timeout itself for the first server,
// for server i the timeout doubled i times and divided by the count of
// servers (whole seconds, at least one). It is the same in every round.
std::chrono::milliseconds server_wait(int timeout_seconds, size_t index, size_t count);

// Looks `host` up as glibc's res_search does: with at least ndots dots (or
// a trailing dot) the name as it is first, then the search list's domains
// (while each answers that it has no such name, or fails), then the name as
// it is if not asked yet (unless no-tld-query and it has no dot). Each full
// name goes round the servers "attempts" times (once with use-vc), from a
// server that moves on by one for each name with "rotate" (from `rotation`);
// a name no server reached (every port closed) ends the search at once.
search_result search_names(const std::string& host, const resolver_config& config, unsigned rotation,
                           const exchange_fn& exchange);
