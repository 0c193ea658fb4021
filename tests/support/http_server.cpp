/*
 * Plays a small blob service on a loopback port. The listener hands each connection to serve(),
 * which loops over the requests on it: read a head, parse it, pick a response from the script or
 * the handler, then send it the way its action says. The request log is shared by the connections
 * and guarded by m_mutex, and its length also selects the next scripted response. The free
 * functions build material for such responses: blob answers with range and ETag checks, listing
 * bodies and MD5 values.
 */
#include "support/http_server.h"

#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

scripted_response respond(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers)
{
    scripted_response response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

std::string md5_base64(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    // Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock also writes
    // a terminating NUL, hence the extra byte. For the 16 bytes of an MD5 that is 4 * 6 + 1 = 25;
    // the call returns 24, and the resize drops the NUL.
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), digest, static_cast<int>(size))));
    return encoded;
}

std::string list_page_xml(const std::vector<std::string>& names, const std::string& next_marker)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"c\"><Blobs>";
    // Names go in as they are, with no XML escaping, so a caller that needs & or < in a name has
    // to pass it escaped already.
    for (const auto& name : names)
        xml += "<Blob><Name>" + name +
               "</Name><Properties><Last-Modified>Tue, 15 Dec 2026 13:30:56 GMT</Last-Modified></Properties></Blob>";
    xml += "</Blobs><NextMarker>" + next_marker + "</NextMarker></EnumerationResults>";
    return xml;
}

std::string listing_xml(const std::vector<listed_served_blob>& blobs)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"c\"><Blobs>";
    for (const auto& listed : blobs) {
        xml += "<Blob><Name>" + listed.name + "</Name><Properties><Last-Modified>" + listed.last_modified +
               "</Last-Modified><Content-Length>" + std::to_string(listed.size) + "</Content-Length><Etag>" +
               listed.etag + "</Etag>";
        // The element is left out altogether for a blob without a stored MD5, rather than sent
        // empty.
        if (!listed.md5.empty())
            xml += "<Content-MD5>" + listed.md5 + "</Content-MD5>";
        xml += "</Properties></Blob>";
    }
    xml += "</Blobs><NextMarker></NextMarker></EnumerationResults>";
    return xml;
}

scripted_server::scripted_server(std::vector<scripted_response> script)
    : m_script(std::move(script)), m_listener([this](int fd) { serve(fd); })
{
}

scripted_server::scripted_server(request_handler handler)
    : m_handler(std::move(handler)), m_listener([this](int fd) { serve(fd); })
{
}

scripted_response serve_blob(const served_blob& blob, const http_request& request)
{
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", blob.etag}};
    if (!blob.md5.empty())
        headers.emplace_back("x-ms-blob-content-md5", blob.md5);
    // Header names are looked up in lower case because parse_request_head() folds them. The ETag
    // must match exactly, quotes included.
    auto if_match = request.headers.find("if-match");
    if (if_match != request.headers.end() && if_match->second != blob.etag)
        return respond(412, "<Error><Code>ConditionNotMet</Code></Error>");
    auto range = request.headers.find("range");
    if (range == request.headers.end())
        return respond(200, blob.data, headers);
    const std::string& value = range->second;  // bytes=first-last
    // For "bytes=5-9" the dash is at 7, so first comes from the one character at 6 and last from
    // what follows the dash. "bytes=5-" has nothing after it and runs to the end of the blob. A
    // start is required.
    const size_t dash = value.find('-');
    const uint64_t first = std::stoull(value.substr(6, dash - 6));
    uint64_t last = dash + 1 < value.size() ? std::stoull(value.substr(dash + 1)) : blob.data.size() - 1;
    // This check comes before last is used: for an empty blob size() - 1 wraps around, but any
    // first is then >= 0 and ends here with 416.
    if (first >= blob.data.size())
        return respond(416, "<Error><Code>InvalidRange</Code></Error>",
                       {{"Content-Range", "bytes */" + std::to_string(blob.data.size())}});
    // A range may reach past the end and is cut to it: "bytes=5-99" of a 10-byte blob gives "bytes
    // 5-9/10" and 5 bytes of data.
    last = std::min<uint64_t>(last, blob.data.size() - 1);
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(blob.data.size()));
    return respond(206, blob.data.substr(first, last - first + 1), headers);
}

std::string scripted_server::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string(m_listener.port()) + "/account";
}

// Counts a request from the moment its head was parsed and logged, so one whose answer is still
// being sent is included.
int scripted_server::request_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_requests.size());
}

int scripted_server::connection_count() const
{
    return m_listener.connections();
}

std::vector<std::string> scripted_server::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

http_request parse_request_head(const std::string& head)
{
    const std::string request_line = head.substr(0, head.find("\r\n"));
    http_request request;
    request.method = request_line.substr(0, request_line.find(' '));
    // The target lies between the first and the last space. In "GET /a HTTP/1.1" the last space is
    // at 6, so 6 - 3 - 1 = 2 characters are taken from position 4.
    request.target = request_line.substr(request.method.size() + 1, request_line.rfind(' ') - request.method.size() - 1);
    // Each round starts at the line break before a field. serve() passes the head without its
    // closing empty line, so the last field has no break after it and runs to the end of the
    // string. A repeated header keeps its last value.
    for (size_t line = head.find("\r\n"); line != std::string::npos;) {
        const size_t next = head.find("\r\n", line + 2);
        const std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        const size_t colon = field.find(':');
        if (colon != std::string::npos) {
            std::string name = field.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t value = field.find_first_not_of(' ', colon + 1);
            request.headers[name] = value == std::string::npos ? "" : field.substr(value);
        }
        line = next;
    }
    return request;
}

void scripted_server::serve(int fd)
{
    std::string pending;
    while (!m_listener.stopping()) {
        // One request: the head up to the empty line (no request has a body).
        if (!read_head(fd, pending, [this] { return m_listener.stopping(); }))
            return;
        const size_t end = pending.find("\r\n\r\n");
        const http_request request = parse_request_head(pending.substr(0, end));
        // Erases just this head and its empty line; bytes of a following request that were already
        // read stay in pending for the next round.
        pending.erase(0, end + 4);
        const std::string& method = request.method;

        scripted_response response;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The index is the number of requests logged so far on all connections, so it must be
            // taken before the push below and under the same lock. With two responses, the third
            // request gets min(2, 1) = 1, the last one again. Without a handler the script needs
            // at least one response.
            if (!m_handler)
                response = m_script[std::min(m_requests.size(), m_script.size() - 1)];
            m_requests.push_back(method + " " + request.target);
        }
        // The handler runs outside the lock, so it may call requests() or request_count() itself,
        // and a slow one does not hold up other connections.
        if (m_handler)
            response = m_handler(request);

        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
        // A response may bring its own Content-Length, spelled just so, which then replaces the
        // computed one. This lets a HEAD answer announce a size without carrying a body.
        bool has_length = false;
        for (const auto& [name, value] : response.headers) {
            out += name + ": " + value + "\r\n";
            has_length = has_length || name == "Content-Length";
        }
        if (!has_length)
            out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        out += "\r\n";
        using action_t = scripted_response::action_t;
        // An answer to HEAD ends with its headers, whatever the action; body bytes would be taken
        // for the start of the next response.
        if (method == "HEAD") {
            if (!send_all(fd, out.data(), out.size()))
                return;
            continue;
        }
        if (response.action == action_t::complete) {
            const std::string whole = out + response.body;
            if (!send_all(fd, whole.data(), whole.size()))
                return;
            continue;
        }
        if (response.action == action_t::trickle) {
            // Twenty bytes a second: never silent, never done.
            if (!send_all(fd, out.data(), out.size()))
                return;
            for (size_t sent = 0; sent < response.body.size() && !m_listener.stopping(); sent += 1) {
                if (!send_all(fd, response.body.data() + sent, 1))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        // The headers already promise the whole length, so the client knows that data is missing:
        // for a 10-byte body it is told 10 and gets 5.
        const std::string half = out + response.body.substr(0, response.body.size() / 2);
        send_all(fd, half.data(), half.size());
        if (response.action == action_t::break_midway)
            return;
        // Stall: keep the connection open and silent until the client gives up.
        while (!m_listener.stopping()) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms limit lets the loop notice that the listener is stopping. Whatever the
            // client sends meanwhile is read and dropped; a result of 0 or less means it has gone.
            if (::poll(&p, 1, 20) > 0) {
                char buffer[256];
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                    return;
            }
        }
        return;
    }
}
