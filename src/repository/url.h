#pragma once

#include <optional>
#include <string>

// Percent-encodes the UTF-8 bytes of `text`: unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, and "/" stays when `keep_slash` is set;
// every other byte becomes %XX.
std::string percent_encode(const std::string& text, bool keep_slash);

// The token of a SAS credential: one leading "?" removed.
std::string sas_token_from_setting(const std::string& token);

// Appends a SAS token to a request URL after "?" or, when the URL has a
// query already, after "&".
std::string append_sas_token(const std::string& url, const std::string& token);

// The parts of a URL as libcurl reads it (the scheme in lower case, the
// host as written, IPv6 in brackets).
struct url_parts {
    std::string scheme;
    std::string host;
    std::string port;  // empty when the URL names none
    bool has_user = false;
    bool has_password = false;
    bool credentials_decode = true;  // no user or password decoding to a control character (below 0x20)
    bool has_query = false;
    bool has_fragment = false;
};

// `url` read by libcurl's URL parser; with `as_proxy`, as libcurl reads a
// proxy: any scheme taken, and "http" guessed for a URL without one (or
// another scheme from a host name's first label, "ftp." say). nullopt when
// libcurl cannot read it.
std::optional<url_parts> parse_url(const std::string& url, bool as_proxy = false);

// Whether libcurl's URL parser refuses `url` for its port: not a number
// from 0 to 65535.
bool has_unreadable_port(const std::string& url);

// Undoes percent_encode; nothing for a "%" not followed by two hex digits.
std::optional<std::string> strict_percent_decode(const std::string& text);
