#include "repository/settings.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

const char* const package_container = "licensed-no-encrypt";

namespace {

const char* const account_variable = "VELKIN_STORAGE_ACCOUNT";
const char* const token_variable = "VELKIN_SAS_TOKEN";
const char* const endpoint_variable = "VELKIN_BLOB_ENDPOINT";
const char* const stall_variable = "VELKIN_STALL_TIMEOUT";
const char* const streams_variable = "VELKIN_DOWNLOAD_STREAMS";
const char* const chunk_variable = "VELKIN_DOWNLOAD_CHUNK_MIB";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct curl_url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct curl_string_deleter {
    void operator()(char* text) const { curl_free(text); }
};
using curl_string = std::unique_ptr<char, curl_string_deleter>;

curl_string url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return nullptr;
    return curl_string(text);
}

// An IPv4 address in 127.0.0.0/8 written as four decimal parts.
bool is_ipv4_loopback(const std::string& host)
{
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = host.find('.', start);
        const std::string part = host.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255 || (parts == 0 && part != "127"))
            return false;
        ++parts;
        if (end == std::string::npos)
            return parts == 4;
        start = end + 1;
    }
}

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
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        throw std::runtime_error(std::string(variable) + " must be " + what + " from " + std::to_string(low) +
                                 " to " + std::to_string(high));
    return value;
}

}  // namespace

bool is_valid_account_name(const std::string& name)
{
    return name.size() >= 3 && name.size() <= 24 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

std::string checked_endpoint(const std::string& url)
{
    std::unique_ptr<CURLU, curl_url_deleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw endpoint_refused();
    curl_string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    curl_string host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host)
        throw endpoint_refused();
    const std::string scheme_text = scheme.get();
    if (scheme_text != "https" && !(scheme_text == "http" && is_loopback_host(host.get())))
        throw endpoint_refused();
    if (url_part(parsed.get(), CURLUPART_QUERY) || url_part(parsed.get(), CURLUPART_FRAGMENT) ||
        url_part(parsed.get(), CURLUPART_USER))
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
    settings.chunk_size =
        static_cast<uint64_t>(bounded_setting(chunk_variable, 1, 256, default_chunk_mib, "a number of MiB")) << 20;
    return settings;
}
