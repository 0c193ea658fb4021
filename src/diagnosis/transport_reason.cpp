/*
 * Turns the facts noted about a failed transfer into words for the user, or nullopt when there is
 * nothing to say. A refused tunnel is handled first; then, if a proxy variable is named,
 * proxy_reason may claim the failure for the proxy. When it returns nullopt, control goes on to
 * the last switch, which speaks of the service. That order matters, because the same failure kind
 * means a different peer once a proxy is in between. The helpers build sentences or parts of them
 * from the facts alone, and no state is kept.
 */
#include "diagnosis/transport_reason.h"

#include <curl/curl.h>

namespace {

// Carries its own full stop, so whatever text ends with it must not add another.
const char* const name_a_bundle = "name one in CURL_CA_BUNDLE.";

// "the proxy http://proxy.example:3128 (from https_proxy)": never its user or password.
std::string the_proxy(const failure_facts& facts)
{
    // facts.proxy is printed unchanged, so it has to arrive here already without user and
    // password.
    return "the proxy " + facts.proxy + " (from " + facts.proxy_variable + ")";
}

std::string capitalized(std::string text)
{
    // Changes ASCII letters alone, whatever the locale; text that starts with anything else comes
    // back as it was.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

bool https_proxy(const failure_facts& facts)
{
    // A proxy string shorter than the prefix, or an empty one, simply compares unequal.
    return facts.proxy.compare(0, 8, "https://") == 0;
}

std::string listing(const std::vector<std::string>& items)
{
    std::string text;
    // The separator goes before each item but the first: "a", then "a and b", then "a, b and c".
    // An empty list gives an empty string.
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// Begins in lower case because transport_reason puts it after a colon; unreadable_bundle
// capitalizes it to stand alone.
std::string no_bundle_found(const failure_facts& facts)
{
    return "no CA bundle was found on this machine (looked in " + listing(facts.ca_bundles_looked_in) + "); " +
           name_a_bundle;
}

// Goes from the most specific facts to the least: a bundle without certificates before one that
// cannot be read, and a bundle named by a variable before one known by its path alone. When the
// user already named the bundle, the sentence points to that variable and does not suggest
// CURL_CA_BUNDLE.
std::string unreadable_bundle(const failure_facts& facts)
{
    const char* const none = " holds no certificate in PEM form";
    if (facts.ca_bundle_holds_none && !facts.ca_bundle_variable.empty())
        return "The CA bundle named in " + facts.ca_bundle_variable + " (" + facts.ca_bundle + ")" + none + ".";
    if (facts.ca_bundle_holds_none && !facts.ca_bundle.empty())
        return "The CA bundle " + facts.ca_bundle + none + ": name another in CURL_CA_BUNDLE.";
    if (!facts.ca_bundle_variable.empty())
        return "The CA bundle named in " + facts.ca_bundle_variable + " (" + facts.ca_bundle + ") cannot be read.";
    if (!facts.ca_bundle.empty())
        return "The CA bundle " + facts.ca_bundle + " cannot be read: name another in CURL_CA_BUNDLE.";
    if (!facts.ca_bundles_looked_in.empty())
        return capitalized(no_bundle_found(facts));
    return std::string("The CA bundle libcurl was built to use cannot be read: ") + name_a_bundle;
}

// "localhost, blob.test and 127.0.0.1".
std::string names_reason(const failure_facts& facts, const std::string& whose)
{
    return "The TLS certificate of " + whose + " is for other hosts: " + listing(facts.certificate_names) +
           " (its issuer is trusted here)";
}

// " for 5 seconds (VELKIN_STALL_TIMEOUT)", with `word` for "for".
std::string stall_time(const failure_facts& facts, const char* word)
{
    // With no time known the phrase vanishes, and the sentence around it still reads well because
    // the leading space belongs to the phrase. With "within" and 1 it gives " within 1 second
    // (VELKIN_STALL_TIMEOUT)".
    if (facts.stall_seconds <= 0)
        return "";
    return std::string(" ") + word + " " + std::to_string(facts.stall_seconds) +
           (facts.stall_seconds == 1 ? " second" : " seconds") + " (VELKIN_STALL_TIMEOUT)";
}

bool socks_proxy(const failure_facts& facts)
{
    // The prefix covers socks4, socks4a, socks5 and socks5h alike.
    return facts.proxy.compare(0, 5, "socks") == 0;
}

// Leaves off the full stop, since the callers either end the sentence or go on with advice. Issuer
// and problem are each optional, so with neither the line stops at "does not verify".
std::string certificate_reason(const failure_facts& facts, const std::string& whose)
{
    std::string line = "The TLS certificate of " + whose + " does not verify";
    if (!facts.certificate_issuer.empty())
        line += ": its issuer \"" + facts.certificate_issuer + "\" is not trusted here";
    if (!facts.certificate_problem.empty())
        line += " (" + facts.certificate_problem + ")";
    return line;
}

// The proxy's answer to the request for a tunnel to `target` (host:port).
std::string tunnel_reason(const failure_facts& facts, const std::string& target)
{
    // transport_reason calls this before it looks at proxy_variable, so the proxy may have no name
    // to give here.
    const std::string who = facts.proxy_variable.empty() ? std::string("A proxy") : capitalized(the_proxy(facts));
    const std::string answered =
        who + " answered the request for a tunnel to " + target + " with " + std::to_string(facts.tunnel_status);
    switch (facts.tunnel_status) {
    case 407:
        // The same 407 has two meanings: with a user in the URL the proxy turned the credentials
        // down, without one it is still asking for them.
        if (facts.proxy_has_user)
            return answered + ": it did not accept the user and password in the proxy URL.";
        return answered + " (proxy authentication needed): its user and password go in the proxy URL, as " +
               (https_proxy(facts) ? "https" : "http") + "://user:password@host:port.";
    case 403:
        return answered + ": it does not allow connections there.";
    default:
        return answered + " instead of opening it.";
    }
}

// A SOCKS proxy's handshake that failed.
std::string socks_reason(const failure_facts& facts, const std::string& target)
{
    const std::string failed = capitalized(the_proxy(facts)) + " could not open the connection to " + target + ": ";
    switch (facts.proxy_error) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
        return failed + "nothing there takes connections on that port.";
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
        return failed + "it has no route there.";
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REQUEST_FAILED:
        return failed + "it does not allow connections there.";
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
        // As with status 407, whether a user was given decides between rejected credentials and
        // missing ones.
        return failed + (facts.proxy_has_user ? "it did not accept the user and password in the proxy URL."
                                              : "it wants a user and password, which go in the proxy URL.");
    case CURLPX_RESOLVE_HOST:
        return failed + "the name does not resolve.";
    // Codes without words of their own keep their number, so that the user can look it up.
    default:
        return failed + "libcurl's proxy error " + std::to_string(facts.proxy_error) + ".";
    }
}

// The failures that were the proxy's, when one is in effect; nullopt for
// those that were the service's.
std::optional<std::string> proxy_reason(const failure_facts& facts, const std::string& target)
{
    // Before the tunnel is open, TLS with an https proxy is the proxy's.
    const bool before_tunnel = facts.tunnel_status == 0 && https_proxy(facts);
    // A case that returns blames the proxy; one that breaks leaves the failure to the service's
    // switch in transport_reason. The callers have already made sure that facts.proxy and
    // facts.proxy_variable are not empty.
    switch (facts.transport) {
    case transport_failure_t::proxy_not_resolved:
        return "The name of " + the_proxy(facts) + " does not resolve: check " + facts.proxy_variable +
               ", and whether this machine can reach its name servers.";
    // With a proxy in effect, the connection this machine opens is the one to the proxy, so a
    // refusal, a timeout or a missing route is about that address and not the service's.
    case transport_failure_t::connection_refused:
        return capitalized(the_proxy(facts)) + " refused the connection: nothing there takes connections on that port.";
    case transport_failure_t::connect_timed_out:
        return "The connection to " + the_proxy(facts) + " timed out: the network may be down, or a firewall may drop it.";
    case transport_failure_t::network_unreachable:
        return "This machine has no route to " + the_proxy(facts) + ": is the network down?";
    case transport_failure_t::proxy_failed:
        return socks_reason(facts, target);
    case transport_failure_t::connection_lost:
        return "The connection through " + the_proxy(facts) +
               " broke off on every attempt: the proxy, the network or the service dropped it.";
    case transport_failure_t::certificate_not_verified:
        if (before_tunnel)
            return certificate_reason(facts, the_proxy(facts)) + ".";
        // The certificate was the service's: either the tunnel had been answered, or the proxy is
        // not reached over TLS.
        break;
    case transport_failure_t::certificate_for_other_names:
        if (before_tunnel)
            return names_reason(facts, the_proxy(facts)) + "; name the proxy in " + facts.proxy_variable +
                   " as its certificate does.";
        break;
    case transport_failure_t::name_not_resolved:
        if (proxy_takes_addresses(facts.proxy))
            return "The name " + (facts.unresolved_name.empty() ? split_endpoint(facts.endpoint).host : facts.unresolved_name) +
                   " does not resolve on this machine: through " + the_proxy(facts) +
                   " names are looked up here, not by the proxy (" +
                   (facts.proxy.compare(0, 6, "socks5") == 0 ? "socks5h" : "socks4a") +
                   ":// has the proxy look them up); check whether this machine can reach its name servers.";
        break;
    case transport_failure_t::setup_timed_out:
        // Tested before the tunnel status because a SOCKS handshake has no HTTP status: at 0, the
        // next test would speak of a tunnel that was never asked for.
        if (socks_proxy(facts))
            return "The connection through " + the_proxy(facts) + " to " + target + " was not set up" +
                   stall_time(facts, "within") + " on every attempt: the proxy or the service took it and did not answer.";
        if (facts.tunnel_status == 0)
            return capitalized(the_proxy(facts)) + " took the connection but did not open the tunnel to " + target +
                   stall_time(facts, "within") + " on every attempt.";
        // The proxy did answer, so the wait was for the TLS handshake with the service, and
        // transport_reason says so.
        break;
    case transport_failure_t::tunnel_closed:
        return capitalized(the_proxy(facts)) + " opened the tunnel to " + target +
               " (" + std::to_string(facts.tunnel_status) +
               "), then the connection closed before the TLS handshake with the service had an answer, on every "
               "attempt: the proxy, or what it connected to, dropped it.";
    case transport_failure_t::tls_handshake_failed:
        if (before_tunnel)
            return "The TLS handshake with " + the_proxy(facts) +
                   " failed: a proxy that takes plain http is written http://.";
        break;
    default:
        break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> transport_reason(const failure_facts& facts)
{
    const endpoint_parts where = split_endpoint(facts.endpoint);
    // What a tunnel is asked to reach: the service's host and port.
    const std::string target = where.host + ":" + (where.port.empty() ? "443" : where.port);
    // Must come before the proxy test below: proxy_reason has no case for a refused tunnel, and
    // the last switch gives no words for it.
    if (facts.transport == transport_failure_t::tunnel_refused)
        return tunnel_reason(facts, target);
    // A variable with an empty facts.proxy means that its value could not be used, and that
    // explanation replaces those for the particular failure.
    if (facts.transport != transport_failure_t::none && !facts.proxy_variable.empty()) {
        if (facts.proxy.empty())
            return "The proxy in " + facts.proxy_variable +
                   " is not one libcurl can use: write it as http://host:port (or with https, socks4, socks4a, "
                   "socks5 or socks5h).";
        if (auto reason = proxy_reason(facts, target))
            return reason;
    }
    switch (facts.transport) {
    case transport_failure_t::name_not_resolved: {
        // For the host "acct.blob.core.example" the match is at 4, so the account is "acct". A
        // match at 0 would leave an empty account name, so such a host gets the general advice.
        const size_t dot = where.host.find(".blob.core.");
        if (dot != std::string::npos && dot > 0)
            return "The name " + where.host + " does not resolve: there is no storage account \"" +
                   where.host.substr(0, dot) + "\", or this machine cannot reach its name servers.";
        return "The name " + where.host +
               " does not resolve: check VELKIN_BLOB_ENDPOINT, and whether this machine can reach its name servers.";
    }
    // Reached when no proxy variable is known, since proxy_reason answers this case otherwise;
    // hence the general mention of https_proxy.
    case transport_failure_t::proxy_not_resolved:
        return std::string("The proxy's name does not resolve: check https_proxy.");
    case transport_failure_t::connection_refused:
        return where.authority + " refused the connection: nothing there takes connections on that port.";
    case transport_failure_t::connect_timed_out:
        return "The connection to " + where.authority +
               " timed out: the network may be down, or a firewall may drop it.";
    case transport_failure_t::network_unreachable:
        return "This machine has no route to " + where.host + ": is the network down?";
    case transport_failure_t::certificate_not_verified:
        // With no bundle to check against, any issuer would fail, so neither the issuer nor an
        // intercepting proxy is blamed.
        if (!facts.ca_bundles_looked_in.empty())
            return "The TLS certificate of " + where.host + " cannot be verified: " + no_bundle_found(facts);
        return certificate_reason(facts, where.host) +
               ". A proxy that intercepts TLS may stand in the way; if it is your organisation's, name its CA "
               "certificate in CURL_CA_BUNDLE.";
    case transport_failure_t::certificate_for_other_names: {
        std::string line = names_reason(facts, where.host) + ": ";
        const std::string& found_as = facts.service_found_as;
        // A trailing dot only marks a name as complete, so "blob.test." for "blob.test" is the
        // same host and not worth telling.
        if (!found_as.empty() && found_as != where.host && found_as != where.host + ".")
            line += "this machine's resolver found " + where.host + " as " + found_as + "; ";
        return line + "name the service as its certificate does (VELKIN_BLOB_ENDPOINT).";
    }
    case transport_failure_t::setup_timed_out:
        return "The TLS handshake with " + where.host + " did not finish" + stall_time(facts, "within") +
               " on every attempt: the service, or something between it and this machine, took the connection and "
               "did not answer.";
    case transport_failure_t::ca_bundle_unreadable:
        return unreadable_bundle(facts);
    case transport_failure_t::tls_handshake_failed:
        return "The TLS handshake with " + where.host +
               " failed: something between this machine and the service (a proxy, a firewall) may interfere.";
    // proxy_reason has no case for a stall, so the words are the same with a proxy or without.
    case transport_failure_t::stalled:
        return "The transfer stalled" + stall_time(facts, "for") + " on every attempt: the network is very slow or stuck.";
    case transport_failure_t::connection_lost:
        return "The connection to " + where.authority +
               " broke off on every attempt: the network or the service dropped it.";
    // Spelled out in place of a default, so a compiler that warns about unhandled enumerators can
    // point here when a new one is added. A closed tunnel or a SOCKS failure gets this far when no
    // proxy variable is known, and then has no explanation.
    case transport_failure_t::tunnel_refused:
    case transport_failure_t::tunnel_closed:
    case transport_failure_t::proxy_failed:
    case transport_failure_t::proxy_unusable:
    case transport_failure_t::none:
    case transport_failure_t::other:
        break;
    }
    return std::nullopt;
}
