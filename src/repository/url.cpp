#include "repository/url.h"

std::string percent_encode(const std::string& text, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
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

std::string append_sas_token(const std::string& url, const std::string& token)
{
    return url + (url.find('?') == std::string::npos ? "?" : "&") + token;
}
