#include "diagnosis/failure_reason.h"

#include "diagnosis/endpoint_parts.h"
#include "diagnosis/transport_reason.h"
#include "text/dates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace {

const char* const the_token = "The SAS token in VELKIN_SAS_TOKEN";
const char* const package_replaced =
    "The package was replaced in the repository during the download; run the command again to fetch the new one.";
constexpr int64_t clock_tolerance_seconds = 300;  // five minutes

std::string plural(int64_t count, const char* unit)
{
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

bool mentions(const std::string& text, const std::string& word)
{
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find(word) != std::string::npos;
}

std::string resource_words(const std::string& resource)
{
    if (resource == "b")
        return "a single blob";
    if (resource == "bs" || resource == "bv")
        return "one snapshot or version of a blob";
    if (resource == "d")
        return "one directory";
    return "another kind of resource";
}

std::optional<std::string> time_reason(const failure_facts& facts)
{
    // The service judges the token by its own clock.
    const int64_t judged_at = facts.service_date.value_or(facts.now);
    const auto& token = facts.token;
    if (token.expiry && *token.expiry <= judged_at)
        return std::string(the_token) + " expired at " + format_utc(*token.expiry) + ", " +
               format_duration(judged_at - *token.expiry) + " ago.";
    if (token.start && *token.start > judged_at)
        return std::string(the_token) + " is not valid before " + format_utc(*token.start) + ", " +
               format_duration(*token.start - judged_at) + " from now.";
    return std::nullopt;
}

std::string permission_reason(const failure_facts& facts)
{
    const bool listing = facts.operation == operation_t::listing;
    std::string line = std::string(the_token) + " does not grant " + (listing ? "list" : "read") + " permission";
    if (!facts.token.permissions.empty())
        line += " (it grants sp=" + facts.token.permissions + ")";
    return line + ", which " + (listing ? "listing the packages" : "downloading a package") + " needs.";
}

std::optional<std::string> protocol_reason(const failure_facts& facts, bool service_said_so)
{
    const std::string scheme = split_endpoint(facts.endpoint).scheme;
    const std::string& allowed = facts.token.protocols;
    if (!allowed.empty() && !scheme.empty() && allowed != "https,http" && allowed != scheme)
        return std::string(the_token) + " allows " + allowed + " only (spr=" + allowed + "), but the blob endpoint is " +
               scheme + ".";
    if (service_said_so)
        return std::string(the_token) + " does not allow the blob endpoint's protocol" +
               (scheme.empty() ? "" : " (" + scheme + ")") + ".";
    return std::nullopt;
}

std::optional<std::string> resource_reason(const failure_facts& facts)
{
    const std::string& resource = facts.token.resource;
    if (facts.operation == operation_t::listing && !resource.empty() && resource != "c")
        return std::string(the_token) + " is for " + resource_words(resource) + " (sr=" + resource +
               "), not for the container (sr=c) that the listing needs.";
    if (facts.operation == operation_t::download && (resource == "d" || resource.compare(0, 1, "b") == 0))
        return std::string(the_token) + " is for " + resource_words(resource) + " (sr=" + resource +
               "), apparently not this package.";
    return std::nullopt;
}

// What a line that blames this machine's address adds when the endpoint
// was named: the account sees whatever stands in between.
std::string behind_endpoint(const failure_facts& facts)
{
    return facts.endpoint_set ? " With VELKIN_BLOB_ENDPOINT set, the account sees the address of any cache or proxy "
                                "in between, not this machine's."
                              : "";
}

std::string address_reason(const failure_facts& facts, bool service_said_so)
{
    const std::string& range = facts.token.address_range;
    if (range.empty())
        return std::string(the_token) + " does not admit this machine's address." + behind_endpoint(facts);
    return std::string(the_token) + " admits only the addresses " + range + " (sip), and this machine's address" +
           (service_said_so ? ", as the service sees it, is not among them." : " may not be among them.") +
           behind_endpoint(facts);
}

// A refused request (401, 403): the service's code when it is specific,
// else the token's own fields, since the same code covers an expired token,
// one not yet valid and a wrong signature.
std::optional<std::string> refused_reason(const failure_facts& facts)
{
    const std::string& code = facts.error_code;
    const char needed = facts.operation == operation_t::listing ? 'l' : 'r';
    if (code == "AuthorizationPermissionMismatch")
        return permission_reason(facts);
    if (code == "AuthorizationProtocolMismatch")
        return protocol_reason(facts, true);
    if (code == "AuthorizationSourceIPMismatch")
        return address_reason(facts, true);
    if (code == "AuthorizationResourceTypeMismatch" || code == "AuthorizationServiceMismatch")
        return std::string(the_token) + " does not cover this kind of request (its signed services or resource types).";
    if (code == "AccountIsDisabled")
        return std::string("The storage account is disabled.");

    if (!facts.token.has_signature)
        return std::string(the_token) +
               " has no signature (sig): it may have been cut short, at an unquoted \"&\" in the shell say.";
    if (auto reason = time_reason(facts))
        return reason;
    if (auto reason = protocol_reason(facts, false))
        return reason;
    if (auto reason = resource_reason(facts))
        return reason;
    if (!facts.token.permissions.empty() && facts.token.permissions.find(needed) == std::string::npos)
        return permission_reason(facts);
    if (code == "AuthenticationFailed" || mentions(facts.error_message, "signature"))
        return std::string("The signature of the SAS token in VELKIN_SAS_TOKEN does not match: the token was changed "
                           "or cut short when copied, or it was made for another account or container, or with "
                           "another key.");
    if (code == "AuthorizationFailure")
        return facts.token.address_range.empty()
                   ? std::string("The service refused the request though the token looks valid: the storage "
                                 "account's firewall may not admit this machine's address.") +
                         behind_endpoint(facts)
                   : address_reason(facts, false);
    return std::nullopt;
}

// A container the listing did not find; with VELKIN_BLOB_ENDPOINT set, its
// path past the account is why, most likely.
std::string container_not_found(const failure_facts& facts)
{
    const account_place account = account_in(facts.endpoint);
    std::string line = "The container \"" + facts.container + "\" was not found at " + facts.endpoint;
    if (!account.name.empty())
        line += " (storage account \"" + account.name + "\")";
    if (facts.endpoint_set && account.more)
        line += ": VELKIN_BLOB_ENDPOINT names the account's blob endpoint (" + account.endpoint + "), not a container";
    return line + ".";
}

// The container's name written at the end of the endpoint, where velkin
// adds it itself: any answer but a listing is the service's to that.
std::optional<std::string> container_in_endpoint(const failure_facts& facts)
{
    const std::vector<std::string> path = endpoint_path(facts.endpoint);
    if (!facts.endpoint_set || !account_in(facts.endpoint).more || path.back() != facts.container)
        return std::nullopt;
    return "VELKIN_BLOB_ENDPOINT ends in the container's name (/" + facts.container +
           "): it names the account's blob endpoint (" + account_in(facts.endpoint).endpoint + "), not a container.";
}

std::optional<std::string> answer_reason(const failure_facts& facts)
{
    const std::string& code = facts.error_code;
    if (facts.operation == operation_t::listing && facts.status != 404)
        if (auto reason = container_in_endpoint(facts))
            return reason;
    if (facts.status == 401 || facts.status == 403)
        return refused_reason(facts);
    const bool no_account = code == "ResourceNotFound" || code == "AccountNotFound";
    if (facts.status == 404 && facts.operation == operation_t::listing && !no_account)
        return container_not_found(facts);
    if (code == "ContainerNotFound")
        return "The storage account has no container named \"" + facts.container + "\".";
    if (code == "BlobNotFound")
        return std::string("The package is no longer in the repository: it was removed after the listing.");
    if (no_account)
        return std::string("The service knows no such storage account: check VELKIN_STORAGE_ACCOUNT, or "
                           "VELKIN_BLOB_ENDPOINT when it is set.");
    if (facts.status == 412 && facts.operation == operation_t::download)
        return std::string(package_replaced);
    if (facts.status >= 500 && facts.status != 501 && facts.status != 505)
        return std::string("The service was unavailable on every attempt; try again later.");
    return std::nullopt;
}

std::optional<std::string> local_reason(const failure_facts& facts)
{
    const std::string& folder = facts.local_folder;
    switch (facts.local_errno) {
    case 0:
        return std::nullopt;
    case ENOSPC:
        return "No space left on the device that holds " + folder + ".";
    case EDQUOT:
        return "The disk quota is used up where " + folder + " is.";
    case EROFS:
        return folder + " is on a read-only file system.";
    case EACCES:
    case EPERM:
        return "No permission to write in " + folder + ".";
    default:
        return "Writing in " + folder + " failed: " + std::generic_category().message(facts.local_errno) + ".";
    }
}

std::string answer_label(const failure_facts& facts)
{
    std::string label = " [" + std::to_string(facts.status);
    if (!facts.error_code.empty())
        label += " " + facts.error_code;
    if (!facts.request_id.empty())
        label += ", request ID " + facts.request_id;
    return label + "]";
}

std::optional<std::string> clock_line(const failure_facts& facts)
{
    if (!facts.service_date)
        return std::nullopt;
    const int64_t ahead = facts.now - *facts.service_date;
    if (std::llabs(ahead) <= clock_tolerance_seconds)
        return std::nullopt;
    return "This machine's clock is " + format_duration(std::llabs(ahead)) + (ahead > 0 ? " ahead of" : " behind") +
           " the service's; set it right.";
}

}  // namespace

std::vector<std::string> explain_failure(const failure_facts& facts)
{
    std::vector<std::string> lines;
    std::optional<std::string> reason = local_reason(facts);
    if (!reason && facts.blob_changed)
        reason = package_replaced;
    if (!reason && !facts.md5_stored.empty() && facts.md5_computed != facts.md5_stored)
        reason = "The downloaded bytes do not match the checksum the repository stores for " + facts.package +
                 " (Content-MD5 " + facts.md5_stored + ", the bytes give " +
                 (facts.md5_computed.empty() ? std::string("none: they could not be read back") : facts.md5_computed) +
                 ").";
    // A blank copied along with the token spoils every request.
    if (!reason && facts.token.has_blank && (facts.status >= 300 || facts.transport != transport_failure_t::none))
        reason = std::string(the_token) + " holds a space or a line break, copied along with it perhaps: set it without.";
    // The whole URL, or the query with a "?" too many, is refused as a wrong signature.
    if (!reason && facts.token.is_url && facts.status >= 400)
        reason = "VELKIN_SAS_TOKEN holds a whole URL: only the part after its \"?\" (sv=...&sig=...) belongs there." +
                 answer_label(facts);
    if (!reason && facts.token.extra_question && facts.status >= 400)
        reason = std::string(the_token) +
                 " starts with \"??\": one leading \"?\" is taken off, the other spoils the first field; set it "
                 "with one at most." +
                 answer_label(facts);
    if (!reason)
        reason = transport_reason(facts);
    if (!reason && facts.status >= 300) {
        reason = answer_reason(facts);
        if (reason)
            *reason += answer_label(facts);
    }
    if (reason)
        lines.push_back(*reason);
    if (auto clock = clock_line(facts))
        lines.push_back(*clock);
    return lines;
}

std::string format_utc(int64_t t)
{
    const int64_t day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const int64_t seconds = t - day * 86400;
    const civil_date_t date = civil_from_days(day);
    char text[64];
    (void)std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld UTC", date.year, date.month,
                        date.day, static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                        static_cast<long long>(seconds % 60));
    return text;
}

std::string format_duration(int64_t seconds)
{
    const auto with = [](int64_t big, const char* big_unit, int64_t small, const char* small_unit) {
        return plural(big, big_unit) + (small ? " " + plural(small, small_unit) : std::string());
    };
    if (seconds < 60)
        return plural(seconds, "second");
    if (seconds < 3600)
        return plural(seconds / 60, "minute");
    if (seconds < 86400)
        return with(seconds / 3600, "hour", seconds / 60 % 60, "minute");
    return with(seconds / 86400, "day", seconds / 3600 % 24, "hour");
}
