/*
 * Reads URLs through libcurl's URL API and handles the text work around them: percent-encoding,
 * strict decoding and joining a SAS token to a URL. parse_url copies the parts out of a temporary
 * CURLU handle into url_parts, so the result owns its strings. Failure to read or decode comes
 * back as nullopt, not as an exception.
 */
#include "repository/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

struct curl_url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocates the text, so it is copied and then released with curl_free. With flags 0
    // the part stays percent-encoded and a default port is not filled in.
    std::string value = text ? text : "";
    curl_free(text);
    return value;
}

}  // namespace

std::string percent_encode(const std::string& text, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    // Unsigned, since a byte from 0x80 up could otherwise be negative and index outside hex. The
    // two bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string sas_token_from_setting(const std::string& token)
{
    if (!token.empty() && token.front() == '?')
        return token.substr(1);
    return token;
}

// The token goes in as it is, so it must already be encoded and have no leading "?".
std::string append_sas_token(const std::string& url, const std::string& token)
{
    return url + (url.find('?') == std::string::npos ? "?" : "&") + token;
}

std::optional<std::string> strict_percent_decode(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and fails as 0 + 2 >= 2. Testing
        // them first also keeps std::stoi from taking a sign or a space.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    return decoded;
}

bool has_unreadable_port(const std::string& url)
{
    std::unique_ptr<CURLU, curl_url_deleter> parsed(curl_url());
    // False as well when no handle could be made, so true means libcurl itself blamed the port.
    return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_BAD_PORT_NUMBER;
}

std::optional<url_parts> parse_url(const std::string& url, bool as_proxy)
{
    std::unique_ptr<CURLU, curl_url_deleter> parsed(curl_url());
    // Flags 0 demand a scheme that this libcurl supports; the proxy flags lift both demands.
    const unsigned int flags = as_proxy ? CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME : 0;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    const auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    url_parts parts;
    for (const char c : *scheme)
        parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.host = *host;
    parts.port = url_part(parsed.get(), CURLUPART_PORT).value_or("");
    parts.has_user = url_part(parsed.get(), CURLUPART_USER).has_value();
    parts.has_password = url_part(parsed.get(), CURLUPART_PASSWORD).has_value();
    // libcurl refuses a proxy's user or password that decodes to a control character.
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        // A missing part or a malformed escape is checked as empty text and leaves
        // credentials_decode true; "user%0A" decodes to a byte 0x0A and clears it.
        const std::string decoded = strict_percent_decode(url_part(parsed.get(), part).value_or("")).value_or("");
        if (std::any_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c < 0x20; }))
            parts.credentials_decode = false;
    }
    parts.has_query = url_part(parsed.get(), CURLUPART_QUERY).has_value();
    parts.has_fragment = url_part(parsed.get(), CURLUPART_FRAGMENT).has_value();
    return parts;
}
