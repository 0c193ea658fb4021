#include "diagnosis/failure_reason.h"

#include "repository/session.h"
#include "support/azurite.h"
#include "support/checks.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>

namespace {

// Handles of one session for the whole test program, as one run has.
const repository_session& shared_session()
{
    static const repository_session session{repository_settings{}};
    return session;
}

constexpr int64_t dec16 = 1797379200;             // 2026-12-16 00:00:00 UTC
constexpr int64_t now = dec16 + 6 * 3600 + 305;  // 06:05:05, the clock of every case
const char* const request_id = "e6a30032-94cd-4ea3-bac1-fe3d57e5bf48";

// Azurite's two refusal texts, as it sends them.
const char* const azurite_signature_message =
    "Server failed to authenticate the request. Make sure the value of the Authorization header is formed "
    "correctly including the signature.\nRequestId:e6a30032-94cd-4ea3-bac1-fe3d57e5bf48\nTime:2026-12-16T06:05:05Z";
const char* const azurite_permission_message =
    "This request is not authorized to perform this operation using this permission.";

// A token as the storage SDK makes one: valid from 06:00:01 to 07:05:01.
const char* const good_token =
    "sv=2025-11-05&spr=https%2Chttp&st=2026-12-16T06%3A00%3A01Z&se=2026-12-16T07%3A05%3A01Z&sr=c&sp=rl&sig=AbC%2B";

failure_facts listing_facts()
{
    failure_facts facts;
    facts.operation = operation_t::listing;
    facts.endpoint = "http://127.0.0.1:10000/devstoreaccount1";
    facts.container = "licensed-no-encrypt";
    facts.now = now;
    facts.token = read_sas_fields(good_token);
    return facts;
}

// An answer of the service, Date and request ID included.
void answered(failure_facts& facts, long status, const std::string& code, const std::string& message = "")
{
    facts.status = status;
    facts.error_code = code;
    facts.error_message = message;
    facts.request_id = request_id;
    facts.service_date = now;
}

using change_fn = std::function<void(failure_facts&)>;

struct explain_case {
    const char* name;
    change_fn change;
    std::vector<std::string> lines;
};

// Each case's change to a listing's facts, and the lines that explain them.
template <size_t count>
void expect_lines(const explain_case (&cases)[count])
{
    for (const auto& c : cases) {
        failure_facts facts = listing_facts();
        c.change(facts);
        EXPECT_EQ(explain_failure(facts), c.lines) << c.name;
    }
}

std::string label(const std::string& status_and_code)
{
    return " [" + status_and_code + ", request ID " + request_id + "]";
}

const std::string token = "The SAS token in VELKIN_SAS_TOKEN";
const std::string wrong_signature =
    "The signature of the SAS token in VELKIN_SAS_TOKEN does not match: the token was changed or cut short when "
    "copied, or it was made for another account or container, or with another key.";
const std::string replaced =
    "The package was replaced in the repository during the download; run the command again to fetch the new one.";

}  // namespace

TEST(ExplainFailure, SaysWhyATokenWasRefused)
{
    const explain_case cases[] = {
        // Azurite answers all of these with 403 AuthorizationFailure and the same
        // text; the token's own fields tell them apart.
        {"expired (Azurite)",
         [](failure_facts& f) {
             f.token = read_sas_fields("st=2026-12-16T04%3A05%3A01Z&se=2026-12-16T05%3A05%3A01Z&sr=c&sp=rl&sig=x");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " expired at 2026-12-16 05:05:01 UTC, 1 hour ago." + label("403 AuthorizationFailure")}},
        {"not yet valid (Azurite)",
         [](failure_facts& f) {
             f.token = read_sas_fields("st=2026-12-16T07%3A05%3A01Z&se=2026-12-16T08%3A05%3A01Z&sr=c&sp=rl&sig=x");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " is not valid before 2026-12-16 07:05:01 UTC, 59 minutes from now." +
          label("403 AuthorizationFailure")}},
        {"wrong signature (Azurite)",
         [](failure_facts& f) { answered(f, 403, "AuthorizationFailure", azurite_signature_message); },
         {wrong_signature + label("403 AuthorizationFailure")}},
        {"wrong signature (the service's own detail)",
         [](failure_facts& f) {
             answered(f, 403, "AuthenticationFailed", "Server failed to authenticate the request.\nSignature did not match.");
         },
         {wrong_signature + label("403 AuthenticationFailed")}},
        {"expired, though the service's detail speaks of the signature",
         [](failure_facts& f) {
             f.token.expiry = now - 3 * 86400 - 7200;
             answered(f, 403, "AuthenticationFailed", "Signature not valid in the specified time frame");
         },
         {token + " expired at 2026-12-13 04:05:05 UTC, 3 days 2 hours ago." + label("403 AuthenticationFailed")}},
        {"the whole SAS URL, refused as a wrong signature",
         [](failure_facts& f) {
             f.token = read_sas_fields("https://corvanepkgs.blob.core.windows.net/licensed-no-encrypt?sv=2025-11-05&"
                                       "se=2026-12-16T08%3A05%3A01Z&sr=c&sp=rl&sig=x");
             answered(f, 403, "AuthenticationFailed", "Signature did not match.");
         },
         {"VELKIN_SAS_TOKEN holds a whole URL: only the part after its \"?\" (sv=...&sig=...) belongs there." +
          label("403 AuthenticationFailed")}},
        {"a \"?\" too many, refused as a wrong signature",
         [](failure_facts& f) {
             f.token = read_sas_fields("??sv=2025-11-05&se=2026-12-16T08%3A05%3A01Z&sr=c&sp=rl&sig=x");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " starts with \"??\": one leading \"?\" is taken off, the other spoils the first field; set it with "
                  "one at most." +
          label("403 AuthorizationFailure")}},
        {"one \"?\" and an expired token: the expiry told",
         [](failure_facts& f) {
             f.token = read_sas_fields("?st=2026-12-16T04%3A05%3A01Z&se=2026-12-16T05%3A05%3A01Z&sr=c&sp=rl&sig=x");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " expired at 2026-12-16 05:05:01 UTC, 1 hour ago." + label("403 AuthorizationFailure")}},
        {"a whole URL, the service unreachable: the transport told",
         [](failure_facts& f) {
             f.token = read_sas_fields("https://corvanepkgs.blob.core.windows.net/?sv=1&sig=x");
             f.endpoint = "https://corvanepkgs.blob.core.windows.net";
             f.transport = transport_failure_t::connection_refused;
         },
         {"corvanepkgs.blob.core.windows.net refused the connection: nothing there takes connections on that "
          "port."}},
        {"a line break copied along with the token, refused by the service",
         [](failure_facts& f) {
             f.token = read_sas_fields("sv=2025-11-05&sig=x\n");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " holds a space or a line break, copied along with it perhaps: set it without."}},
        {"a space in the token, the request never made",
         [](failure_facts& f) {
             f.token = read_sas_fields("sv=2025-11-05 &sig=x");
             f.transport = transport_failure_t::other;
         },
         {token + " holds a space or a line break, copied along with it perhaps: set it without."}},
        {"no signature: cut at an unquoted &",
         [](failure_facts& f) {
             f.token = read_sas_fields("sv=2025-11-05");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " has no signature (sig): it may have been cut short, at an unquoted \"&\" in the shell say." +
          label("403 AuthorizationFailure")}},
        {"a token for one blob, on the listing (Azurite)",
         [](failure_facts& f) {
             f.token = read_sas_fields("se=2026-12-16T07%3A05%3A01Z&sr=b&sp=r&sig=x");
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {token + " is for a single blob (sr=b), not for the container (sr=c) that the listing needs." +
          label("403 AuthorizationFailure")}},
        {"a token for one blob, on another blob's download",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             f.token = read_sas_fields("se=2026-12-16T07%3A05%3A01Z&sr=b&sp=r&sig=x");
             answered(f, 403, "AuthenticationFailed");
         },
         {token + " is for a single blob (sr=b), apparently not this package." + label("403 AuthenticationFailed")}},
        {"no list permission (Azurite)",
         [](failure_facts& f) {
             f.token.permissions = "r";
             answered(f, 403, "AuthorizationPermissionMismatch", azurite_permission_message);
         },
         {token + " does not grant list permission (it grants sp=r), which listing the packages needs." +
          label("403 AuthorizationPermissionMismatch")}},
        {"no read permission (Azurite)",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             f.token.permissions = "l";
             answered(f, 403, "AuthorizationPermissionMismatch", azurite_permission_message);
         },
         {token + " does not grant read permission (it grants sp=l), which downloading a package needs." +
          label("403 AuthorizationPermissionMismatch")}},
        {"no read permission, by the token alone",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             f.token.permissions = "l";
             answered(f, 403, "");
         },
         {token + " does not grant read permission (it grants sp=l), which downloading a package needs." +
          label("403")}},
        {"https only on a plain http endpoint (Azurite)",
         [](failure_facts& f) {
             f.token.protocols = "https";
             answered(f, 403, "AuthorizationProtocolMismatch");
         },
         {token + " allows https only (spr=https), but the blob endpoint is http." +
          label("403 AuthorizationProtocolMismatch")}},
        {"plain http only on an https endpoint, by the token alone",
         [](failure_facts& f) {
             f.endpoint = "https://corvanepkgs.blob.core.windows.net";
             f.token.protocols = "http";
             answered(f, 403, "AuthenticationFailed");
         },
         {token + " allows http only (spr=http), but the blob endpoint is https." + label("403 AuthenticationFailed")}},
        {"protocol refused, the token silent",
         [](failure_facts& f) {
             f.token.protocols.clear();
             answered(f, 403, "AuthorizationProtocolMismatch");
         },
         {token + " does not allow the blob endpoint's protocol (http)." + label("403 AuthorizationProtocolMismatch")}},
        {"another address",
         [](failure_facts& f) {
             f.token.address_range = "10.1.2.3-10.1.2.9";
             answered(f, 403, "AuthorizationSourceIPMismatch");
         },
         {token + " admits only the addresses 10.1.2.3-10.1.2.9 (sip), and this machine's address, as the service "
                  "sees it, is not among them." +
          label("403 AuthorizationSourceIPMismatch")}},
        {"perhaps another address",
         [](failure_facts& f) {
             f.token.address_range = "10.1.2.3";
             answered(f, 403, "AuthorizationFailure", "This request is not authorized to perform this operation.");
         },
         {token + " admits only the addresses 10.1.2.3 (sip), and this machine's address may not be among them." +
          label("403 AuthorizationFailure")}},
        {"a firewall",
         [](failure_facts& f) {
             answered(f, 403, "AuthorizationFailure", "This request is not authorized to perform this operation.");
         },
         {"The service refused the request though the token looks valid: the storage account's firewall may not "
          "admit this machine's address." +
          label("403 AuthorizationFailure")}},
        {"a disabled account",
         [](failure_facts& f) { answered(f, 403, "AccountIsDisabled"); },
         {"The storage account is disabled." + label("403 AccountIsDisabled")}},
        // A 403 that says nothing, from a proxy say, with a sound token.
        {"a refusal that tells nothing", [](failure_facts& f) { answered(f, 403, ""); }, {}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, BehindANamedEndpointSaysTheAccountSeesWhatStandsBetween)
{
    const std::string behind =
        " With VELKIN_BLOB_ENDPOINT set, the account sees the address of any cache or proxy in between, not this "
        "machine's.";
    const explain_case cases[] = {
        {"another address",
         [](failure_facts& f) {
             f.endpoint_set = true;
             f.token.address_range = "10.1.2.3-10.1.2.9";
             answered(f, 403, "AuthorizationSourceIPMismatch");
         },
         {token + " admits only the addresses 10.1.2.3-10.1.2.9 (sip), and this machine's address, as the service "
                  "sees it, is not among them." +
          behind + label("403 AuthorizationSourceIPMismatch")}},
        {"perhaps another address",
         [](failure_facts& f) {
             f.endpoint_set = true;
             f.token.address_range = "10.1.2.3";
             answered(f, 403, "AuthorizationFailure", "This request is not authorized to perform this operation.");
         },
         {token + " admits only the addresses 10.1.2.3 (sip), and this machine's address may not be among them." +
          behind + label("403 AuthorizationFailure")}},
        {"a firewall",
         [](failure_facts& f) {
             f.endpoint_set = true;
             answered(f, 403, "AuthorizationFailure", "This request is not authorized to perform this operation.");
         },
         {"The service refused the request though the token looks valid: the storage account's firewall may not "
          "admit this machine's address." +
          behind + label("403 AuthorizationFailure")}},
        {"another address, no sip in the token",
         [](failure_facts& f) {
             f.endpoint_set = true;
             answered(f, 403, "AuthorizationSourceIPMismatch");
         },
         {token + " does not admit this machine's address." + behind + label("403 AuthorizationSourceIPMismatch")}},
        // Only what blames the address says it.
        {"an expired token",
         [](failure_facts& f) {
             f.endpoint_set = true;
             f.token.expiry = now - 3600;
             answered(f, 403, "AuthenticationFailed");
         },
         {token + " expired at 2026-12-16 05:05:05 UTC, 1 hour ago." + label("403 AuthenticationFailed")}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, SaysWhatTheServiceDidNotFind)
{
    const explain_case cases[] = {
        {"no such container", [](failure_facts& f) { answered(f, 404, "ContainerNotFound"); },
         {"The container \"licensed-no-encrypt\" was not found at http://127.0.0.1:10000/devstoreaccount1 (storage "
          "account \"devstoreaccount1\")." +
          label("404 ContainerNotFound")}},
        {"no such container at the account's host",
         [](failure_facts& f) {
             f.endpoint = "https://corvanepkgs.blob.core.windows.net";
             answered(f, 404, "ContainerNotFound");
         },
         {"The container \"licensed-no-encrypt\" was not found at https://corvanepkgs.blob.core.windows.net (storage "
          "account \"corvanepkgs\")." +
          label("404 ContainerNotFound")}},
        // The container's name appended to the endpoint: the service looks
        // for a blob of that name, whatever it then says.
        {"a container named in the endpoint (Azurite)",
         [](failure_facts& f) {
             f.endpoint = "http://127.0.0.1:10000/devstoreaccount1/licensed-no-encrypt";
             f.endpoint_set = true;
             answered(f, 404, "BlobNotFound");
         },
         {"The container \"licensed-no-encrypt\" was not found at "
          "http://127.0.0.1:10000/devstoreaccount1/licensed-no-encrypt (storage account \"devstoreaccount1\"): "
          "VELKIN_BLOB_ENDPOINT names the account's blob endpoint (http://127.0.0.1:10000/devstoreaccount1), not a "
          "container." +
          label("404 BlobNotFound")}},
        {"a container named in a host-style endpoint",
         [](failure_facts& f) {
             f.endpoint = "https://corvanepkgs.blob.core.windows.net/licensed-no-encrypt";
             f.endpoint_set = true;
             answered(f, 404, "");
         },
         {"The container \"licensed-no-encrypt\" was not found at "
          "https://corvanepkgs.blob.core.windows.net/licensed-no-encrypt (storage account \"corvanepkgs\"): "
          "VELKIN_BLOB_ENDPOINT names the account's blob endpoint (https://corvanepkgs.blob.core.windows.net), not a "
          "container." +
          label("404")}},
        // Azurite refuses a container token for it, as a wrong signature.
        {"the container named in the endpoint, refused",
         [](failure_facts& f) {
             f.endpoint = "http://127.0.0.1:10000/devstoreaccount1/licensed-no-encrypt/";
             f.endpoint_set = true;
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {"VELKIN_BLOB_ENDPOINT ends in the container's name (/licensed-no-encrypt): it names the account's blob "
          "endpoint (http://127.0.0.1:10000/devstoreaccount1), not a container." +
          label("403 AuthorizationFailure")}},
        {"a folder past the account, refused: the token told",
         [](failure_facts& f) {
             f.endpoint = "http://127.0.0.1:10000/devstoreaccount1/packages";
             f.endpoint_set = true;
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
         },
         {wrong_signature + label("403 AuthorizationFailure")}},
        {"an endpoint without an account",
         [](failure_facts& f) {
             f.endpoint = "http://127.0.0.1:10000";
             f.endpoint_set = true;
             answered(f, 404, "ContainerNotFound");
         },
         {"The container \"licensed-no-encrypt\" was not found at http://127.0.0.1:10000." +
          label("404 ContainerNotFound")}},
        {"no such container, asked for a download",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             answered(f, 404, "ContainerNotFound");
         },
         {"The storage account has no container named \"licensed-no-encrypt\"." + label("404 ContainerNotFound")}},
        {"no such account (Azurite)", [](failure_facts& f) { answered(f, 404, "ResourceNotFound"); },
         {"The service knows no such storage account: check VELKIN_STORAGE_ACCOUNT, or VELKIN_BLOB_ENDPOINT when it "
          "is set." +
          label("404 ResourceNotFound")}},
        {"the blob went away",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             answered(f, 404, "BlobNotFound");
         },
         {"The package is no longer in the repository: it was removed after the listing." + label("404 BlobNotFound")}},
        {"replaced: If-Match failed",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             answered(f, 412, "ConditionNotMet");
         },
         {replaced + label("412 ConditionNotMet")}},
        {"replaced: another ETag in a 206",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             answered(f, 206, "");
             f.blob_changed = true;
         },
         {replaced}},
        {"busy to the end", [](failure_facts& f) { answered(f, 503, "ServerBusy"); },
         {"The service was unavailable on every attempt; try again later." + label("503 ServerBusy")}},
        {"not implemented", [](failure_facts& f) { answered(f, 501, ""); }, {}},
        {"404 without a code", [](failure_facts& f) { answered(f, 404, ""); },
         {"The container \"licensed-no-encrypt\" was not found at http://127.0.0.1:10000/devstoreaccount1 (storage "
          "account \"devstoreaccount1\")." +
          label("404")}},
        {"404 without a code, asked for a download",
         [](failure_facts& f) {
             f.operation = operation_t::download;
             answered(f, 404, "");
         },
         {}},
        {"a listing answered 200 that could not be read", [](failure_facts& f) { answered(f, 200, ""); }, {}},
        {"nothing noted at all", [](failure_facts&) {}, {}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, SaysWhatBecameOfTheConnection)
{
    const auto transport = [](transport_failure_t kind, const char* endpoint = "https://corvanepkgs.blob.core.windows.net") {
        return [kind, endpoint](failure_facts& f) {
            f.endpoint = endpoint;
            f.transport = kind;
        };
    };
    const std::string proxy_hint =
        ". A proxy that intercepts TLS may stand in the way; if it is your organisation's, name its CA certificate in "
        "CURL_CA_BUNDLE.";
    const explain_case cases[] = {
        {"no such account name", transport(transport_failure_t::name_not_resolved),
         {"The name corvanepkgs.blob.core.windows.net does not resolve: there is no storage account \"corvanepkgs\", "
          "or this machine cannot reach its name servers."}},
        {"another cloud's account name",
         transport(transport_failure_t::name_not_resolved, "https://corvanepkgs.blob.core.chinacloudapi.cn/"),
         {"The name corvanepkgs.blob.core.chinacloudapi.cn does not resolve: there is no storage account "
          "\"corvanepkgs\", or this machine cannot reach its name servers."}},
        {"an endpoint's name", transport(transport_failure_t::name_not_resolved, "https://blobs.example.com:8443/acct"),
         {"The name blobs.example.com does not resolve: check VELKIN_BLOB_ENDPOINT, and whether this machine can "
          "reach its name servers."}},
        {"the proxy's name", transport(transport_failure_t::proxy_not_resolved),
         {"The proxy's name does not resolve: check https_proxy."}},
        {"refused", transport(transport_failure_t::connection_refused, "http://127.0.0.1:1/devstoreaccount1"),
         {"127.0.0.1:1 refused the connection: nothing there takes connections on that port."}},
        {"refused, IPv6", transport(transport_failure_t::connection_refused, "http://[::1]:9/acct"),
         {"[::1]:9 refused the connection: nothing there takes connections on that port."}},
        {"timed out", transport(transport_failure_t::connect_timed_out),
         {"The connection to corvanepkgs.blob.core.windows.net timed out: the network may be down, or a firewall "
          "may drop it."}},
        {"no route", transport(transport_failure_t::network_unreachable),
         {"This machine has no route to corvanepkgs.blob.core.windows.net: is the network down?"}},
        {"an intercepting proxy",
         [&](failure_facts& f) {
             transport(transport_failure_t::certificate_not_verified)(f);
             f.certificate_issuer = "CN=Example Corp Inspection CA,O=Example Corp";
             f.certificate_problem = "unable to get local issuer certificate";
         },
         {"The TLS certificate of corvanepkgs.blob.core.windows.net does not verify: its issuer \"CN=Example Corp "
          "Inspection CA,O=Example Corp\" is not trusted here (unable to get local issuer certificate)" +
          proxy_hint}},
        {"a certificate that failed after the chain checked out",
         transport(transport_failure_t::certificate_not_verified),
         {"The TLS certificate of corvanepkgs.blob.core.windows.net does not verify" + proxy_hint}},
        {"the handshake", transport(transport_failure_t::tls_handshake_failed),
         {"The TLS handshake with corvanepkgs.blob.core.windows.net failed: something between this machine and the "
          "service (a proxy, a firewall) may interfere."}},
        {"a stall",
         [&](failure_facts& f) {
             transport(transport_failure_t::stalled)(f);
             f.stall_seconds = 60;
         },
         {"The transfer stalled for 60 seconds (VELKIN_STALL_TIMEOUT) on every attempt: the network is very slow or "
          "stuck."}},
        {"a stall of unknown length", transport(transport_failure_t::stalled),
         {"The transfer stalled on every attempt: the network is very slow or stuck."}},
        {"dropped", transport(transport_failure_t::connection_lost, "http://127.0.0.1:10000/devstoreaccount1"),
         {"The connection to 127.0.0.1:10000 broke off on every attempt: the network or the service dropped it."}},
        {"something else", transport(transport_failure_t::other), {}},
        {"a trusted certificate for other hosts",
         [&](failure_facts& f) {
             transport(transport_failure_t::certificate_for_other_names, "https://127.0.0.2:41000/acct")(f);
             f.certificate_names = {"localhost", "127.0.0.1"};
         },
         {"The TLS certificate of 127.0.0.2 is for other hosts: localhost and 127.0.0.1 (its issuer is trusted here): "
          "name the service as its certificate does (VELKIN_BLOB_ENDPOINT)."}},
        {"a short name the resolver's search list completed",
         [&](failure_facts& f) {
             transport(transport_failure_t::certificate_for_other_names, "https://blob:41000/acct")(f);
             f.certificate_names = {"localhost", "blob.test", "127.0.0.1"};
             f.service_found_as = "blob.test";
         },
         {"The TLS certificate of blob is for other hosts: localhost, blob.test and 127.0.0.1 (its issuer is trusted "
          "here): this machine's resolver found blob as blob.test; name the service as its certificate does "
          "(VELKIN_BLOB_ENDPOINT)."}},
        {"a TLS handshake that never finished",
         [&](failure_facts& f) {
             transport(transport_failure_t::setup_timed_out)(f);
             f.stall_seconds = 5;
         },
         {"The TLS handshake with corvanepkgs.blob.core.windows.net did not finish within 5 seconds "
          "(VELKIN_STALL_TIMEOUT) on every attempt: the service, or something between it and this machine, took the "
          "connection and did not answer."}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, NamesTheCaBundleThatCouldNotBeHad)
{
    const std::vector<std::string> places = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                             "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
                                             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"};
    const std::string looked_in =
        "no CA bundle was found on this machine (looked in /etc/ssl/certs/ca-certificates.crt, "
        "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem and "
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem); name one in CURL_CA_BUNDLE.";
    const auto bundle = [](transport_failure_t kind, std::string file, std::string variable,
                           std::vector<std::string> looked) {
        return [=](failure_facts& f) {
            f.endpoint = "https://corvanepkgs.blob.core.windows.net";
            f.transport = kind;
            f.ca_bundle = file;
            f.ca_bundle_variable = variable;
            f.ca_bundles_looked_in = looked;
        };
    };
    const explain_case cases[] = {
        {"named in CURL_CA_BUNDLE, unreadable",
         bundle(transport_failure_t::ca_bundle_unreadable, "/opt/corp-ca.pem", "CURL_CA_BUNDLE", {}),
         {"The CA bundle named in CURL_CA_BUNDLE (/opt/corp-ca.pem) cannot be read."}},
        {"named in SSL_CERT_FILE, unreadable",
         bundle(transport_failure_t::ca_bundle_unreadable, "/opt/corp-ca.pem", "SSL_CERT_FILE", {}),
         {"The CA bundle named in SSL_CERT_FILE (/opt/corp-ca.pem) cannot be read."}},
        // Found at Red Hat's place, neither variable set: no variable is blamed.
        {"found, unreadable",
         bundle(transport_failure_t::ca_bundle_unreadable, "/etc/pki/tls/certs/ca-bundle.crt", "", {}),
         {"The CA bundle /etc/pki/tls/certs/ca-bundle.crt cannot be read: name another in CURL_CA_BUNDLE."}},
        {"named in CURL_CA_BUNDLE, holds no certificate",
         [&](failure_facts& f) {
             bundle(transport_failure_t::ca_bundle_unreadable, "/opt/empty.pem", "CURL_CA_BUNDLE", {})(f);
             f.ca_bundle_holds_none = true;
         },
         {"The CA bundle named in CURL_CA_BUNDLE (/opt/empty.pem) holds no certificate in PEM form."}},
        {"found, holds no certificate",
         [&](failure_facts& f) {
             bundle(transport_failure_t::ca_bundle_unreadable, "/etc/ssl/cert.pem", "", {})(f);
             f.ca_bundle_holds_none = true;
         },
         {"The CA bundle /etc/ssl/cert.pem holds no certificate in PEM form: name another in CURL_CA_BUNDLE."}},
        {"none found", bundle(transport_failure_t::ca_bundle_unreadable, "", "", places),
         {"No" + looked_in.substr(2)}},
        {"none found, the certificate unverified", bundle(transport_failure_t::certificate_not_verified, "", "", places),
         {"The TLS certificate of corvanepkgs.blob.core.windows.net cannot be verified: " + looked_in}},
        {"nothing known of it", bundle(transport_failure_t::ca_bundle_unreadable, "", "", {}),
         {"The CA bundle libcurl was built to use cannot be read: name one in CURL_CA_BUNDLE."}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, NamesTheProxyWhenTheFailureWasItsOwn)
{
    // What the proxy did; the proxy as the settings show it.
    const auto through = [](transport_failure_t kind, long tunnel_status = 0, const char* proxy = "http://127.0.0.1:40809",
                            bool has_user = false) {
        return [=](failure_facts& f) {
            f.endpoint = "https://corvanepkgs.blob.core.windows.net";
            f.proxy_variable = "https_proxy";
            f.proxy = proxy;
            f.proxy_has_user = has_user;
            f.transport = kind;
            f.tunnel_status = tunnel_status;
        };
    };
    const auto socks = [&](long proxy_error, bool has_user = false) {
        return [=](failure_facts& f) {
            through(transport_failure_t::proxy_failed, 0, "socks5h://127.0.0.1:1080", has_user)(f);
            f.proxy_error = proxy_error;
        };
    };
    const std::string the_proxy = "The proxy http://127.0.0.1:40809 (from https_proxy)";
    const std::string tunnel = the_proxy + " answered the request for a tunnel to corvanepkgs.blob.core.windows.net:443";
    const std::string socks_failed = "The proxy socks5h://127.0.0.1:1080 (from https_proxy) could not open the "
                                     "connection to corvanepkgs.blob.core.windows.net:443: ";
    const explain_case cases[] = {
        {"refused", through(transport_failure_t::connection_refused),
         {the_proxy + " refused the connection: nothing there takes connections on that port."}},
        {"not resolved", through(transport_failure_t::proxy_not_resolved, 0, "http://proxy.invalid:3128"),
         {"The name of the proxy http://proxy.invalid:3128 (from https_proxy) does not resolve: check https_proxy, "
          "and whether this machine can reach its name servers."}},
        {"407", through(transport_failure_t::tunnel_refused, 407),
         {tunnel + " with 407 (proxy authentication needed): its user and password go in the proxy URL, as "
                   "http://user:password@host:port."}},
        {"407 to a user and password",
         through(transport_failure_t::tunnel_refused, 407, "http://127.0.0.1:40809", true),
         {tunnel + " with 407: it did not accept the user and password in the proxy URL."}},
        {"403", through(transport_failure_t::tunnel_refused, 403),
         {tunnel + " with 403: it does not allow connections there."}},
        {"another status", through(transport_failure_t::tunnel_refused, 502), {tunnel + " with 502 instead of opening it."}},
        {"the tunnel to a port of the endpoint's",
         [&](failure_facts& f) {
             through(transport_failure_t::tunnel_refused, 403)(f);
             f.endpoint = "https://127.0.0.1:10001/devstoreaccount1";
         },
         {the_proxy + " answered the request for a tunnel to 127.0.0.1:10001 with 403: it does not allow connections "
                      "there."}},
        {"broke off", through(transport_failure_t::connection_lost),
         {"The connection through the proxy http://127.0.0.1:40809 (from https_proxy) broke off on every attempt: the "
          "proxy, the network or the service dropped it."}},
        {"timed out", through(transport_failure_t::connect_timed_out),
         {"The connection to the proxy http://127.0.0.1:40809 (from https_proxy) timed out: the network may be down, or "
          "a firewall may drop it."}},
        {"no route", through(transport_failure_t::network_unreachable),
         {"This machine has no route to the proxy http://127.0.0.1:40809 (from https_proxy): is the network down?"}},
        {"a URL libcurl cannot use", through(transport_failure_t::proxy_unusable, 0, ""),
         {"The proxy in https_proxy is not one libcurl can use: write it as http://host:port (or with https, socks4, "
          "socks4a, socks5 or socks5h)."}},
        {"an https proxy's own certificate",
         [&](failure_facts& f) {
             through(transport_failure_t::certificate_not_verified, 0, "https://proxy.example:443")(f);
             f.certificate_issuer = "CN=Corp Proxy CA";
         },
         {"The TLS certificate of the proxy https://proxy.example:443 (from https_proxy) does not verify: its issuer "
          "\"CN=Corp Proxy CA\" is not trusted here."}},
        {"an https proxy that speaks plain http",
         through(transport_failure_t::tls_handshake_failed, 0, "https://proxy.example:3128"),
         {"The TLS handshake with the proxy https://proxy.example:3128 (from https_proxy) failed: a proxy that takes "
          "plain http is written http://."}},
        {"SOCKS: refused there", socks(CURLPX_REPLY_CONNECTION_REFUSED),
         {socks_failed + "nothing there takes connections on that port."}},
        {"SOCKS: not allowed", socks(CURLPX_REPLY_NOT_ALLOWED), {socks_failed + "it does not allow connections there."}},
        {"SOCKS: no way in", socks(CURLPX_NO_AUTH),
         {socks_failed + "it wants a user and password, which go in the proxy URL."}},
        {"SOCKS: user refused", socks(CURLPX_USER_REJECTED, true),
         {socks_failed + "it did not accept the user and password in the proxy URL."}},
        {"SOCKS: something else", socks(CURLPX_REPLY_TTL_EXPIRED),
         {socks_failed + "libcurl's proxy error " + std::to_string(CURLPX_REPLY_TTL_EXPIRED) + "."}},
        {"SOCKS: its own name", through(transport_failure_t::proxy_not_resolved, 0, "socks5h://proxy.test:1080"),
         {"The name of the proxy socks5h://proxy.test:1080 (from https_proxy) does not resolve: check https_proxy, "
          "and whether this machine can reach its name servers."}},
        {"socks5: the service's name is looked up here",
         [&](failure_facts& f) {
             through(transport_failure_t::name_not_resolved, 0, "socks5://127.0.0.1:1080")(f);
             f.unresolved_name = "corvanepkgs.blob.core.windows.net";
         },
         {"The name corvanepkgs.blob.core.windows.net does not resolve on this machine: through the proxy "
          "socks5://127.0.0.1:1080 (from https_proxy) names are looked up here, not by the proxy (socks5h:// has the "
          "proxy look them up); check whether this machine can reach its name servers."}},
        {"socks4 likewise", through(transport_failure_t::name_not_resolved, 0, "socks4://127.0.0.1:1080"),
         {"The name corvanepkgs.blob.core.windows.net does not resolve on this machine: through the proxy "
          "socks4://127.0.0.1:1080 (from https_proxy) names are looked up here, not by the proxy (socks4a:// has the "
          "proxy look them up); check whether this machine can reach its name servers."}},
        {"SOCKS: a set-up that never finished",
         [&](failure_facts& f) {
             through(transport_failure_t::setup_timed_out, 0, "socks5h://127.0.0.1:1080")(f);
             f.stall_seconds = 5;
         },
         {"The connection through the proxy socks5h://127.0.0.1:1080 (from https_proxy) to "
          "corvanepkgs.blob.core.windows.net:443 was not set up within 5 seconds (VELKIN_STALL_TIMEOUT) on every "
          "attempt: the proxy or the service took it and did not answer."}},
        {"a tunnel never answered",
         [&](failure_facts& f) {
             through(transport_failure_t::setup_timed_out)(f);
             f.stall_seconds = 5;
         },
         {the_proxy + " took the connection but did not open the tunnel to corvanepkgs.blob.core.windows.net:443 "
                      "within 5 seconds (VELKIN_STALL_TIMEOUT) on every attempt."}},
        {"the tunnel opened, then closed", through(transport_failure_t::tunnel_closed, 200),
         {the_proxy + " opened the tunnel to corvanepkgs.blob.core.windows.net:443 (200), then the connection closed "
                      "before the TLS handshake with the service had an answer, on every attempt: the proxy, or what "
                      "it connected to, dropped it."}},
        {"an https proxy's certificate for other hosts",
         [&](failure_facts& f) {
             through(transport_failure_t::certificate_for_other_names, 0, "https://proxy.example:443")(f);
             f.certificate_names = {"other.example"};
         },
         {"The TLS certificate of the proxy https://proxy.example:443 (from https_proxy) is for other hosts: "
          "other.example (its issuer is trusted here); name the proxy in https_proxy as its certificate does."}},

        // The service's own failures, seen through the tunnel, name the service.
        {"the service's certificate through the tunnel",
         through(transport_failure_t::certificate_not_verified, 200, "https://proxy.example:443"),
         {"The TLS certificate of corvanepkgs.blob.core.windows.net does not verify. A proxy that intercepts TLS may "
          "stand in the way; if it is your organisation's, name its CA certificate in CURL_CA_BUNDLE."}},
        {"the service's handshake through the tunnel never finished",
         [&](failure_facts& f) {
             through(transport_failure_t::setup_timed_out, 200)(f);
             f.stall_seconds = 1;
         },
         {"The TLS handshake with corvanepkgs.blob.core.windows.net did not finish within 1 second "
          "(VELKIN_STALL_TIMEOUT) on every attempt: the service, or something between it and this machine, took the "
          "connection and did not answer."}},
        {"a stall through the tunnel",
         [&](failure_facts& f) {
             through(transport_failure_t::stalled, 200)(f);
             f.stall_seconds = 60;
         },
         {"The transfer stalled for 60 seconds (VELKIN_STALL_TIMEOUT) on every attempt: the network is very slow or "
          "stuck."}},
        {"the service's answer through the tunnel",
         [&](failure_facts& f) {
             through(transport_failure_t::none, 200)(f);
             answered(f, 503, "ServerBusy");
         },
         {"The service was unavailable on every attempt; try again later." + label("503 ServerBusy")}},
        {"no proxy: the service refused",
         [&](failure_facts& f) {
             through(transport_failure_t::connection_refused)(f);
             f.proxy_variable.clear();
             f.proxy.clear();
             f.endpoint = "https://127.0.0.1:10001/devstoreaccount1";
         },
         {"127.0.0.1:10001 refused the connection: nothing there takes connections on that port."}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, SaysWhatWentWrongOnThisMachine)
{
    const auto local = [](int error) {
        return [error](failure_facts& f) {
            f.operation = operation_t::download;
            f.local_errno = error;
            f.local_folder = "~/corvane/.velkin-partial";
            answered(f, 206, "");  // the answer was fine: the disk was not
        };
    };
    const explain_case cases[] = {
        {"full", local(ENOSPC), {"No space left on the device that holds ~/corvane/.velkin-partial."}},
        {"quota", local(EDQUOT), {"The disk quota is used up where ~/corvane/.velkin-partial is."}},
        {"read-only", local(EROFS), {"~/corvane/.velkin-partial is on a read-only file system."}},
        {"not ours", local(EACCES), {"No permission to write in ~/corvane/.velkin-partial."}},
        {"failing", local(EIO), {"Writing in ~/corvane/.velkin-partial failed: Input/output error."}},
        {"full, whatever the connection did",
         [&](failure_facts& f) {
             local(ENOSPC)(f);
             f.transport = transport_failure_t::connection_lost;
         },
         {"No space left on the device that holds ~/corvane/.velkin-partial."}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, SaysWhenTheBytesDoNotGiveTheStoredChecksum)
{
    const auto mismatch = [](const char* computed) {
        return [computed](failure_facts& f) {
            f.operation = operation_t::download;
            f.package = "cvn-sdk-deb-amd64.zip";
            f.md5_stored = "1B2M2Y8AsgTpgAmY7PhCfg==";
            f.md5_computed = computed;
            answered(f, 206, "");
        };
    };
    const explain_case cases[] = {
        {"other bytes", mismatch("XrY7u+Ae7tCTyyK7j1rNww=="),
         {"The downloaded bytes do not match the checksum the repository stores for cvn-sdk-deb-amd64.zip "
          "(Content-MD5 1B2M2Y8AsgTpgAmY7PhCfg==, the bytes give XrY7u+Ae7tCTyyK7j1rNww==)."}},
        {"unreadable", mismatch(""),
         {"The downloaded bytes do not match the checksum the repository stores for cvn-sdk-deb-amd64.zip "
          "(Content-MD5 1B2M2Y8AsgTpgAmY7PhCfg==, the bytes give none: they could not be read back)."}},
        {"a match is no failure", mismatch("1B2M2Y8AsgTpgAmY7PhCfg=="), {}},
    };
    expect_lines(cases);
}

TEST(ExplainFailure, JudgesTheTokenByTheServicesClockAndSaysWhenOursIsOff)
{
    const explain_case cases[] = {
        // This clock runs an hour fast: by it the token (to 07:05:01) has
        // expired, by the service's it has not, so the refusal is another one.
        {"fast clock, token still valid for the service",
         [](failure_facts& f) {
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
             f.now = now + 3600;
         },
         {wrong_signature + label("403 AuthorizationFailure"),
          "This machine's clock is 1 hour ahead of the service's; set it right."}},
        {"slow clock, token expired for the service",
         [](failure_facts& f) {
             answered(f, 403, "AuthorizationFailure", azurite_signature_message);
             f.service_date = now + 3 * 3600;
         },
         {token + " expired at 2026-12-16 07:05:01 UTC, 2 hours ago." + label("403 AuthorizationFailure"),
          "This machine's clock is 3 hours behind the service's; set it right."}},
        {"behind, and nothing else known",
         [](failure_facts& f) {
             answered(f, 409, "");
             f.service_date = now + 301;
         },
         {"This machine's clock is 5 minutes behind the service's; set it right."}},
        {"five minutes off is within reason",
         [](failure_facts& f) {
             answered(f, 409, "");
             f.service_date = now - 300;
         },
         {}},
        {"no answer, no Date: the token is judged by this clock",
         [](failure_facts& f) {
             f.status = 403;
             f.token.expiry = now - 40;
         },
         {token + " expired at 2026-12-16 06:04:25 UTC, 40 seconds ago. [403]"}},
    };
    expect_lines(cases);
}

TEST(FormatTimes, InWordsAndInUtc)
{
    const std::pair<int64_t, const char*> durations[] = {
        {0, "0 seconds"},          {1, "1 second"},     {59, "59 seconds"},       {60, "1 minute"},
        {119, "1 minute"},         {3599, "59 minutes"}, {3600, "1 hour"},         {3660, "1 hour 1 minute"},
        {7320, "2 hours 2 minutes"}, {86400, "1 day"},    {90000, "1 day 1 hour"}, {86400 * 400, "400 days"},
    };
    for (const auto& d : durations)
        EXPECT_EQ(format_duration(d.first), d.second) << d.first;
    EXPECT_EQ(format_utc(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(format_utc(-1), "1969-12-31 23:59:59 UTC");
    EXPECT_EQ(format_utc(now), "2026-12-16 06:05:05 UTC");
    EXPECT_EQ(format_utc((20454LL + 365 + 365 + 59) * 86400 + 86399), "2028-02-29 23:59:59 UTC");
}

namespace {

struct raw_answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case, as the request loop keeps them
    std::string body;
};

size_t keep_header(char* data, size_t size, size_t count, void* answer)
{
    const std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t begin = line.find_first_not_of(' ', colon + 1);
        const size_t end = line.find_last_not_of("\r\n");
        static_cast<raw_answer*>(answer)->headers[name] =
            begin == std::string::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
    }
    return size * count;
}

size_t keep_body(char* data, size_t size, size_t count, void* answer)
{
    static_cast<raw_answer*>(answer)->body.append(data, size * count);
    return size * count;
}

raw_answer fetch(const std::string& url, bool ranged)
{
    raw_answer answer;
    curl_easy_ptr handle = shared_session().open_handle(transfer_options{});
    CURL* h = static_cast<CURL*>(handle.get());
    curl_slist* version = curl_slist_append(nullptr, "x-ms-version: 2018-11-09");
    EXPECT_NE(version, nullptr);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, version), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RANGE, ranged ? "0-3" : nullptr), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keep_header), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status), CURLE_OK);
    curl_slist_free_all(version);
    return answer;
}


}  // namespace

// Azurite refuses an expired token, one not valid yet and one with a wrong
// signature alike (403 AuthorizationFailure, the same message); what is said
// comes from the token's own fields.
TEST(ExplainFailureAzurite, ExplainsEachRefusalOfAToken)
{
    azurite_instance& service = azurite_instance::shared();
    const std::string account = service.fresh_account();
    service.seed({account, {{"p.zip", "", "hello"}}});

    scoped_temp_dir work;
    write_file(work.path() / "tokens.json",
               "{\"account\":\"" + account + "\",\"container\":\"licensed-no-encrypt\",\"tokens\":{"
               "\"good\":{},\"expired\":{\"start_s\":-7200,\"expiry_s\":-3600},"
               "\"early\":{\"start_s\":3600,\"expiry_s\":7200},\"read_only\":{\"permissions\":\"r\"},"
               "\"list_only\":{\"permissions\":\"l\"},\"https_only\":{\"protocol\":\"https\"},"
               "\"one_blob\":{\"blob\":\"p.zip\",\"permissions\":\"r\"},\"one_address\":{\"ip\":\"10.1.2.3\"}}}");
    const process_result made = run_process({"node", source_dir() + "/azurite/sas.js", (work.path() / "tokens.json").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bad_signature = json_string_named(made.out, "good");
    const size_t sig = bad_signature.find("sig=");
    ASSERT_NE(sig, std::string::npos);
    bad_signature[sig + 4] = bad_signature[sig + 4] == 'A' ? 'B' : 'A';

    struct azurite_case {
        const char* what;
        operation_t operation;
        std::string token;
        std::string cause;   // part of the first line; empty: no line at all
        std::string answer;  // the status and code it ends with
    };
    const azurite_case cases[] = {
        {"expired", operation_t::listing, json_string_named(made.out, "expired"), token + " expired at ",
         "[403 AuthorizationFailure, request ID "},
        {"not valid yet", operation_t::download, json_string_named(made.out, "early"), token + " is not valid before ",
         "[403 AuthorizationFailure, request ID "},
        {"wrong signature", operation_t::listing, bad_signature, wrong_signature,
         "[403 AuthorizationFailure, request ID "},
        {"no list", operation_t::listing, json_string_named(made.out, "read_only"),
         token + " does not grant list permission (it grants sp=r)", "[403 AuthorizationPermissionMismatch, request ID "},
        {"no read", operation_t::download, json_string_named(made.out, "list_only"),
         token + " does not grant read permission (it grants sp=l)", "[403 AuthorizationPermissionMismatch, request ID "},
        {"https only", operation_t::listing, json_string_named(made.out, "https_only"),
         token + " allows https only (spr=https), but the blob endpoint is http.",
         "[403 AuthorizationProtocolMismatch, request ID "},
        {"one blob", operation_t::listing, json_string_named(made.out, "one_blob"),
         token + " is for a single blob (sr=b), not for the container", "[403 AuthorizationFailure, request ID "},
        {"good, listing", operation_t::listing, json_string_named(made.out, "good"), "", ""},
        {"good, download", operation_t::download, json_string_named(made.out, "good"), "", ""},
        // Azurite does not check the address range.
        {"one address", operation_t::listing, json_string_named(made.out, "one_address"), "", ""},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.token.empty()) << c.what << ": " << made.out;
        const bool listing = c.operation == operation_t::listing;
        const std::string url = service.endpoint(account) + "/licensed-no-encrypt" +
                                (listing ? "?restype=container&comp=list&" : "/p.zip?") + c.token;
        const raw_answer answer = fetch(url, !listing);
        failure_facts facts;
        facts.operation = c.operation;
        facts.endpoint = service.endpoint(account);
        facts.container = "licensed-no-encrypt";
        facts.now = static_cast<int64_t>(std::time(nullptr));
        facts.token = read_sas_fields(c.token);
        note_answer(facts, answer.status, answer.headers);
        note_error_body(facts, answer.body);
        const std::vector<std::string> lines = explain_failure(facts);
        if (c.cause.empty()) {
            EXPECT_LT(answer.status, 300) << c.what;
            EXPECT_EQ(lines, std::vector<std::string>{}) << c.what;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << answer.status << " " << answer.body;
        EXPECT_EQ(lines[0].compare(0, c.cause.size(), c.cause), 0) << c.what << ": " << lines[0];
        EXPECT_NE(lines[0].find(c.answer + facts.request_id + "]"), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_FALSE(facts.request_id.empty()) << c.what;
        EXPECT_EQ(lines[0].find("sig="), std::string::npos) << c.what;
    }
}
