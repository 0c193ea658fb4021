#include "diagnosis/failure_facts.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Azurite 3.37's answer to a listing with an expired token, as it came.
const char* const azurite_refusal_body =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Error>\n"
    "  <Code>AuthorizationFailure</Code>\n"
    "  <Message>Server failed to authenticate the request. Make sure the value of the Authorization header is "
    "formed correctly including the signature.\n"
    "RequestId:e6a30032-94cd-4ea3-bac1-fe3d57e5bf48\n"
    "Time:2026-12-16T06:05:05.012Z</Message>\n"
    "</Error>";

}  // namespace

TEST(NoteAnswer, KeepsWhatCanBeShownAsItIs)
{
    struct answer_case {
        std::map<std::string, std::string> headers;
        std::string code, request_id;
        std::optional<int64_t> date;
    };
    const int64_t date = 1797401105;  // Wed, 16 Dec 2026 06:05:05 GMT
    const answer_case cases[] = {
        {{{"x-ms-error-code", "AuthorizationFailure"},
          {"x-ms-request-id", "e6a30032-94cd-4ea3-bac1-fe3d57e5bf48"},
          {"date", "Wed, 16 Dec 2026 06:05:05 GMT"}},
         "AuthorizationFailure", "e6a30032-94cd-4ea3-bac1-fe3d57e5bf48", date},
        {{}, "", "", std::nullopt},
        // What could move the cursor or forge a line is not kept.
        {{{"x-ms-error-code", "Auth\x1b[2JFailure"}, {"x-ms-request-id", "id\nforged line"}, {"date", "yesterday"}},
         "", "", std::nullopt},
        {{{"x-ms-request-id", std::string(65, 'a')}, {"x-ms-error-code", "BlobNotFound"}}, "BlobNotFound", "", std::nullopt},
        {{{"x-ms-request-id", std::string(64, 'a')}}, "", std::string(64, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        failure_facts facts;
        facts.error_code = "StaleCode";
        note_answer(facts, 403, c.headers);
        EXPECT_EQ(facts.status, 403);
        EXPECT_EQ(facts.error_code, c.code);
        EXPECT_EQ(facts.request_id, c.request_id);
        EXPECT_EQ(facts.service_date, c.date);
    }
}

TEST(NoteErrorBody, TakesTheCodeAndTheMessages)
{
    struct body_case {
        std::string header_code;  // noted before the body
        std::string body;
        std::string code;
        std::string message_part;  // empty: no message
    };
    const body_case cases[] = {
        {"", azurite_refusal_body, "AuthorizationFailure", "including the signature."},
        {"AuthorizationFailure", azurite_refusal_body, "AuthorizationFailure", "RequestId:e6a30032"},
        // The service's own detail for a wrong signature.
        {"AuthenticationFailed",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code><Message>Server failed to "
         "authenticate the request.</Message><AuthenticationErrorDetail>Signature did not match. String to sign used "
         "was rl</AuthenticationErrorDetail></Error>",
         "AuthenticationFailed", "Signature did not match"},
        {"", "<Error><Code>Bad Code\x1b</Code></Error>", "", ""},
        {"", "<html><body>Forbidden by proxy</body></html>", "", ""},
        {"", "not xml at all", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        failure_facts facts;
        facts.error_code = c.header_code;
        note_error_body(facts, c.body);
        EXPECT_EQ(facts.error_code, c.code) << c.body;
        if (c.message_part.empty()) {
            EXPECT_EQ(facts.error_message, "") << c.body;
        } else {
            EXPECT_NE(facts.error_message.find(c.message_part), std::string::npos) << facts.error_message;
        }
    }
}

TEST(TransportFailureOf, NamesHowTheTransferFailed)
{
    // How far the attempt got (the peer reached, the request sent), and
    // what the TLS probe saw of the last connection (it watched every one).
    enum stage_t { nowhere, connected, sent };
    struct transport_case {
        CURLcode code;
        long os_errno;
        stage_t stage;
        long tunnel_status;
        transport_failure_t kind;
        bool chain_trusted = false;
        bool peer_spoke = true;
    };
    const transport_case cases[] = {
        {CURLE_OK, 0, sent, 0, transport_failure_t::none},
        {CURLE_WRITE_ERROR, ENOSPC, sent, 0, transport_failure_t::none},
        {CURLE_ABORTED_BY_CALLBACK, 0, sent, 0, transport_failure_t::none},
        {CURLE_COULDNT_RESOLVE_HOST, 0, nowhere, 0, transport_failure_t::name_not_resolved},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, nowhere, 0, transport_failure_t::proxy_not_resolved},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, nowhere, 0, transport_failure_t::connection_refused},
        {CURLE_COULDNT_CONNECT, ETIMEDOUT, nowhere, 0, transport_failure_t::connect_timed_out},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, nowhere, 0, transport_failure_t::network_unreachable},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, nowhere, 0, transport_failure_t::network_unreachable},
        {CURLE_COULDNT_CONNECT, 0, nowhere, 0, transport_failure_t::other},
        {CURLE_OPERATION_TIMEDOUT, 0, nowhere, 0, transport_failure_t::connect_timed_out},
        // Connected, but the tunnel or the TLS handshake never finished.
        {CURLE_OPERATION_TIMEDOUT, 0, connected, 0, transport_failure_t::setup_timed_out},
        {CURLE_OPERATION_TIMEDOUT, 0, connected, 200, transport_failure_t::setup_timed_out},
        {CURLE_OPERATION_TIMEDOUT, 0, sent, 0, transport_failure_t::stalled},
        {CURLE_PEER_FAILED_VERIFICATION, 0, connected, 0, transport_failure_t::certificate_not_verified},
        // A chain that verified fails for its names alone.
        {CURLE_PEER_FAILED_VERIFICATION, 0, connected, 0, transport_failure_t::certificate_for_other_names, true},
        {CURLE_SSL_CACERT_BADFILE, 0, nowhere, 0, transport_failure_t::ca_bundle_unreadable},
        {CURLE_SSL_CONNECT_ERROR, 0, connected, 0, transport_failure_t::tls_handshake_failed},
        {CURLE_GOT_NOTHING, 0, sent, 0, transport_failure_t::connection_lost},
        {CURLE_RECV_ERROR, ECONNRESET, sent, 0, transport_failure_t::connection_lost},
        {CURLE_SEND_ERROR, EPIPE, sent, 0, transport_failure_t::connection_lost},
        {CURLE_PARTIAL_FILE, 0, sent, 0, transport_failure_t::connection_lost},
        {CURLE_OUT_OF_MEMORY, 0, sent, 0, transport_failure_t::other},
        // A proxy's answer to CONNECT: libcurl 7.88 ends the transfer as a
        // receive error; a later one may end it otherwise.
        {CURLE_RECV_ERROR, 0, connected, 407, transport_failure_t::tunnel_refused},
        {CURLE_RECV_ERROR, 0, connected, 403, transport_failure_t::tunnel_refused},
        {CURLE_RECV_ERROR, 0, connected, 502, transport_failure_t::tunnel_refused},
        {CURLE_COULDNT_CONNECT, 0, connected, 407, transport_failure_t::tunnel_refused},
        // The tunnel opened, and what came through it closed before TLS
        // said a word; a peer that spoke failed the handshake itself.
        {CURLE_SSL_CONNECT_ERROR, 0, connected, 200, transport_failure_t::tunnel_closed, false, false},
        {CURLE_RECV_ERROR, ECONNRESET, connected, 200, transport_failure_t::tunnel_closed, false, false},
        {CURLE_SSL_CONNECT_ERROR, 0, connected, 200, transport_failure_t::tls_handshake_failed},
        // The tunnel opened, the request went out, then it broke off.
        {CURLE_RECV_ERROR, ECONNRESET, sent, 200, transport_failure_t::connection_lost, false, false},
        {CURLE_OK, 0, sent, 200, transport_failure_t::none},
        {CURLE_PROXY, 0, connected, 0, transport_failure_t::proxy_failed},
    };
    for (const auto& c : cases) {
        transport_end end;
        end.curl_code = c.code;
        end.os_errno = c.os_errno;
        end.reached = c.stage != nowhere;
        end.request_sent = c.stage == sent;
        end.tunnel_status = c.tunnel_status;
        end.tls_watched = true;
        end.chain_trusted = c.chain_trusted;
        end.peer_spoke = c.peer_spoke;
        EXPECT_EQ(transport_failure_of(end), c.kind) << "code " << c.code << " errno " << c.os_errno << " stage "
                                                      << c.stage << " tunnel " << c.tunnel_status;
    }
    // Without the probe nothing says the chain was trusted or the peer silent.
    transport_end unwatched;
    unwatched.curl_code = CURLE_PEER_FAILED_VERIFICATION;
    unwatched.reached = true;
    unwatched.chain_trusted = true;
    EXPECT_EQ(transport_failure_of(unwatched), transport_failure_t::certificate_not_verified);
}
