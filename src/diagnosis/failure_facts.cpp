#include "diagnosis/failure_facts.h"

#include "text/dates.h"

#include <curl/curl.h>
#include <tinyxml2.h>

#include <cerrno>

namespace {

// Service codes and request IDs are letters, digits and dashes; anything
// else in those headers is not shown.
std::string shown_token(const std::string& value)
{
    const bool plain = !value.empty() && value.size() <= 64 &&
                       value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") ==
                           std::string::npos;
    return plain ? value : std::string();
}

std::string header(const std::map<std::string, std::string>& headers, const char* name)
{
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

const char* element_text(const tinyxml2::XMLElement* parent, const char* name)
{
    const tinyxml2::XMLElement* child = parent->FirstChildElement(name);
    return child && child->GetText() ? child->GetText() : nullptr;
}

}  // namespace

bool proxy_takes_addresses(const std::string& shown_proxy)
{
    for (const char* scheme : {"socks4://", "socks5://", "socks://"})
        if (shown_proxy.compare(0, std::char_traits<char>::length(scheme), scheme) == 0)
            return true;
    return false;
}

void forget_request(failure_facts& facts)
{
    facts.status = 0;
    facts.error_code.clear();
    facts.error_message.clear();
    facts.request_id.clear();
    facts.service_date.reset();
    facts.transport = transport_failure_t::none;
    facts.tunnel_status = 0;
    facts.proxy_error = 0;
    facts.certificate_issuer.clear();
    facts.certificate_problem.clear();
    facts.certificate_names.clear();
    facts.unresolved_name.clear();
    facts.service_found_as.clear();
}

void note_answer(failure_facts& facts, long status, const std::map<std::string, std::string>& headers)
{
    facts.status = status;
    facts.error_code = shown_token(header(headers, "x-ms-error-code"));
    facts.request_id = shown_token(header(headers, "x-ms-request-id"));
    facts.service_date = parse_rfc1123(header(headers, "date"));
}

void note_error_body(failure_facts& facts, const std::string& body)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return;
    const tinyxml2::XMLElement* error = doc.RootElement();
    if (!error || std::string(error->Name()) != "Error")
        return;
    if (facts.error_code.empty())
        if (const char* code = element_text(error, "Code"))
            facts.error_code = shown_token(code);
    facts.error_message.clear();
    for (const char* name : {"Message", "AuthenticationErrorDetail"}) {
        if (const char* text = element_text(error, name))
            facts.error_message += (facts.error_message.empty() ? "" : "\n") + std::string(text);
    }
}

transport_failure_t transport_failure_of(const transport_end& end)
{
    const int code = end.curl_code;
    // libcurl 7.88 ends a refused tunnel as a receive error.
    if (code != CURLE_OK && end.tunnel_status >= 300)
        return transport_failure_t::tunnel_refused;
    // The tunnel opened, and what came through it closed before TLS said a word.
    const bool tunnel_open = end.tunnel_status >= 200 && end.tunnel_status < 300;
    if (tunnel_open && !end.request_sent && end.tls_watched && !end.peer_spoke &&
        (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING))
        return transport_failure_t::tunnel_closed;
    switch (code) {
    case CURLE_OK:
    case CURLE_WRITE_ERROR:            // our own write said no
    case CURLE_ABORTED_BY_CALLBACK:    // a stop
        return transport_failure_t::none;
    case CURLE_COULDNT_RESOLVE_HOST:
        return transport_failure_t::name_not_resolved;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return transport_failure_t::proxy_not_resolved;
    case CURLE_PROXY:
        return transport_failure_t::proxy_failed;
    case CURLE_COULDNT_CONNECT:
        if (end.os_errno == ECONNREFUSED)
            return transport_failure_t::connection_refused;
        if (end.os_errno == ETIMEDOUT)
            return transport_failure_t::connect_timed_out;
        if (end.os_errno == ENETUNREACH || end.os_errno == EHOSTUNREACH)
            return transport_failure_t::network_unreachable;
        return transport_failure_t::other;
    case CURLE_OPERATION_TIMEDOUT:
        if (!end.reached)
            return transport_failure_t::connect_timed_out;
        return end.request_sent ? transport_failure_t::stalled : transport_failure_t::setup_timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
        return end.tls_watched && end.chain_trusted ? transport_failure_t::certificate_for_other_names
                                                    : transport_failure_t::certificate_not_verified;
    case CURLE_SSL_CACERT_BADFILE:
        return transport_failure_t::ca_bundle_unreadable;
    case CURLE_SSL_CONNECT_ERROR:
        return transport_failure_t::tls_handshake_failed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return transport_failure_t::connection_lost;
    default:
        return transport_failure_t::other;
    }
}
