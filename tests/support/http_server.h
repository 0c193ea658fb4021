#pragma once

#include "support/sockets.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One scripted answer. `action` says how it ends: sent whole, cut off after
// half the body (the connection closed), stalled after half the body, or
// sent at twenty bytes a second.
struct scripted_response {
    enum class action_t { complete, break_midway, stall, trickle };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    action_t action = action_t::complete;
};

scripted_response respond(int status, std::string body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {});

// A request as the server saw it; header names in lower case.
struct http_request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
};

// A request head (up to the empty line) read as a request.
http_request parse_request_head(const std::string& head);

// Answers a request; called on the connection's own thread.
using request_handler = std::function<scripted_response(const http_request&)>;

// An HTTP/1.1 server on a loopback port that answers the n-th request with
// the n-th scripted response (the last one again once the script is used
// up), or with what a handler makes of it; keeps connections alive, and
// records what it was asked.
class scripted_server {
public:
    explicit scripted_server(std::vector<scripted_response> script);
    explicit scripted_server(request_handler handler);
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    // A path-style blob endpoint on this server.
    std::string endpoint() const;
    int request_count() const;
    int connection_count() const;
    // "METHOD target" of every request, in arrival order.
    std::vector<std::string> requests() const;

private:
    void serve(int fd);

    std::vector<scripted_response> m_script;
    request_handler m_handler;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    loopback_listener m_listener;
};

// A blob as the service keeps it, for serving Get Blob.
struct served_blob {
    std::string data;
    std::string etag = "\"0x8DCVELKIN0001\"";
    std::string md5;  // x-ms-blob-content-md5; empty: none stored
};

// The service's answer to a Get Blob of `blob`: the Range header honoured
// (206 with Content-Range, or 416 "bytes */size" beyond the end), If-Match
// checked (412), ETag and x-ms-blob-content-md5 sent.
scripted_response serve_blob(const served_blob& blob, const http_request& request);

// The base64 MD5 of `data`, as the service reports it.
std::string md5_base64(const std::string& data);

// The body of a List Blobs answer naming these blobs (and no directory).
std::string list_page_xml(const std::vector<std::string>& names, const std::string& next_marker = "");

// A blob as a listing tells of it: its time (RFC 1123), size, ETag and MD5
// (none when empty).
struct listed_served_blob {
    std::string name;
    std::string last_modified;
    uint64_t size = 0;
    std::string etag;
    std::string md5;

    listed_served_blob(std::string blob_name, std::string time, const served_blob& blob)
        : name(std::move(blob_name)), last_modified(std::move(time)), size(blob.data.size()), etag(blob.etag),
          md5(blob.md5)
    {
    }
};
// The body of a List Blobs answer that tells all that of each blob, in one page.
std::string listing_xml(const std::vector<listed_served_blob>& blobs);
