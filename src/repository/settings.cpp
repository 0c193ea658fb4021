/*
 * Turns the process environment into one checked repository_settings value; the checks here throw
 * std::runtime_error with the name of the variable at fault. read_repository_settings first
 * settles where the service is, then the token, then the numeric limits, and last the proxy and CA
 * bundle, since the proxy choice needs the finished endpoint. The helpers treat an empty variable
 * as unset, and reject malformed text rather than fall back to a default. The first problem found
 * ends the reading, and no state is kept between calls.
 */
#include "repository/settings.h"

#include "repository/url.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// The extern declaration in the header gives this external linkage; a const pointer at namespace
// scope would otherwise be private to this source.
const char* const package_container = "licensed-no-encrypt";

namespace {

// Each name serves both the lookup and the error text, so a message cannot name a different
// variable from the one read.
const char* const account_variable = "VELKIN_STORAGE_ACCOUNT";
const char* const token_variable = "VELKIN_SAS_TOKEN";
const char* const endpoint_variable = "VELKIN_BLOB_ENDPOINT";
const char* const stall_variable = "VELKIN_STALL_TIMEOUT";
const char* const streams_variable = "VELKIN_DOWNLOAD_STREAMS";
const char* const chunk_variable = "VELKIN_DOWNLOAD_CHUNK_MIB";
const char* const rate_variable = "VELKIN_MAX_RATE";
// Below this a stream's share of the cap nears the stall limit (1 KiB/s).
constexpr uint64_t lowest_rate = uint64_t{16} << 10;
// 2^40 bytes, or 1099511627776: thirteen digits, the longest number rate_setting accepts.
constexpr uint64_t highest_rate = uint64_t{1024} << 30;

std::string environment(const char* name)
{
    // getenv returns null for an unset variable, which std::string must not be built from; unset
    // and empty become the same value here.
    const char* value = std::getenv(name);
    return value ? value : "";
}

// An IPv4 address in 127.0.0.0/8 written as four decimal parts.
bool is_ipv4_loopback(const std::string& host)
{
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = host.find('.', start);
        const std::string part = host.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The length and digit tests come before std::stoi, so it can neither throw nor overflow.
        // The first part must be exactly "127", and an empty part, as in "127.0.0.1.", is refused.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255 || (parts == 0 && part != "127"))
            return false;
        ++parts;
        // The count is checked only at the last part: "127.1" ends with 2 and "127.0.0.1.5" with
        // 5, so both are refused.
        if (end == std::string::npos)
            return parts == 4;
        start = end + 1;
    }
}

// Compares text and looks nothing up, so another name that resolves to a loopback address does not
// count. IPv6 is expected in brackets, as parse_url returns it.
bool is_loopback_host(const std::string& host)
{
    return host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

std::runtime_error endpoint_refused()
{
    return std::runtime_error(std::string(endpoint_variable) +
                              " must be an https URL (plain http is accepted for a loopback host only)");
}

// An optional whole number within [low, high]; `fallback` when unset.
long bounded_setting(const char* variable, long low, long high, long fallback, const std::string& what)
{
    const std::string text = environment(variable);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be consumed: "60s" stops at "s" and is refused, as is text with no
    // number at all.
    if (errno != 0 || *end != '\0' || value < low || value > high)
        throw std::runtime_error(std::string(variable) + " must be " + what + " from " + std::to_string(low) +
                                 " to " + std::to_string(high));
    return value;
}

// Bytes a second as curl's --limit-rate takes them: a whole number, then
// perhaps K, M or G (powers of 1024); 0 when unset.
uint64_t rate_setting()
{
    std::string number = environment(rate_variable);
    if (number.empty())
        return 0;
    uint64_t unit = 1;
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves digits as they are.
    // The position found is the power: k 0, m 1, g 2.
    const size_t power = std::string("kmg").find(static_cast<char>(number.back() | 0x20));
    if (power != std::string::npos) {
        number.pop_back();
        // For "512K" power is 0, so unit is 1 << 10 = 1024 and the result is 524288.
        unit = uint64_t{1} << (10 * (power + 1));
    }
    // Thirteen digits hold every rate in range, in bytes too.
    const bool digits = !number.empty() && number.size() <= 13 &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t value = digits ? std::stoull(number) : 0;
    // Dividing the limit instead of multiplying first keeps value * unit from overflowing: "2000G"
    // fails as 2000 > 1024. Text that is not a number became 0 above and fails the lower bound, so
    // a lone "K" or "0" throws too.
    if (value > highest_rate / unit || value * unit < lowest_rate)
        throw std::runtime_error(std::string(rate_variable) +
                                 " must be a number of bytes per second, K, M or G after it, from 16K to 1024G");
    return value * unit;
}

}  // namespace

std::string blob_endpoint(const repository_settings& settings)
{
    return settings.custom_endpoint.empty() ? "https://" + settings.account_name + ".blob.core.windows.net"
                                            : settings.custom_endpoint;
}

bool is_valid_account_name(const std::string& name)
{
    return name.size() >= 3 && name.size() <= 24 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

std::string checked_endpoint(const std::string& url)
{
    const std::optional<url_parts> parts = parse_url(url);
    // Checked first so that a bad port gets its own message. parse_url gives nothing for port
    // 99999, which has_unreadable_port then tells apart from other faults; port 0 parses and is
    // refused by its text.
    if ((!parts && has_unreadable_port(url)) || (parts && parts->port == "0"))
        throw std::runtime_error(std::string(endpoint_variable) + " must name a port from 1 to 65535, or none");
    if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && is_loopback_host(parts->host))))
        throw endpoint_refused();
    if (parts->has_query || parts->has_fragment || parts->has_user)
        throw std::runtime_error(std::string(endpoint_variable) + " must not carry a query, fragment or user");
    std::string trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed;
}

repository_settings read_repository_settings()
{
    repository_settings settings;
    settings.account_name = environment(account_variable);
    settings.sas_token = environment(token_variable);
    const std::string endpoint = environment(endpoint_variable);
    // A custom endpoint takes the place of the account name, which is then neither required nor
    // checked. Without one the name goes into a host name, so it must be valid.
    if (!endpoint.empty())
        settings.custom_endpoint = checked_endpoint(endpoint);
    else if (settings.account_name.empty())
        throw std::runtime_error(std::string(account_variable) + " is not set");
    else if (!is_valid_account_name(settings.account_name))
        throw std::runtime_error(std::string(account_variable) + " must be 3 to 24 lower-case letters and digits");
    if (settings.sas_token.empty())
        throw std::runtime_error(std::string(token_variable) + " is not set");

    settings.stall_timeout_seconds = bounded_setting(stall_variable, 1, 86400, 60, "a number of seconds");
    settings.download_streams =
        static_cast<int>(bounded_setting(streams_variable, 1, 32, default_download_streams, "a number"));
    // Widened to 64 bits before the shift from MiB to bytes: 16 becomes 16777216, and the largest,
    // 256, becomes 268435456.
    settings.chunk_size =
        static_cast<uint64_t>(bounded_setting(chunk_variable, 1, 256, default_chunk_mib, "a number of MiB")) << 20;
    settings.max_rate = rate_setting();
    // Needs account_name and custom_endpoint already set, since blob_endpoint builds the URL from
    // them.
    settings.proxy = proxy_for(blob_endpoint(settings), [](const std::string& name) { return environment(name.c_str()); });
    settings.ca_bundle = choose_ca_bundle(environment("CURL_CA_BUNDLE"), environment("SSL_CERT_FILE"),
                                          [](const std::string& path) {
                                              struct stat status {};
                                              // stat follows links, so a link to a regular file
                                              // counts while a directory does not.
                                              return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
                                          });
    return settings;
}
