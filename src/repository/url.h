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

// Undoes percent_encode; nothing for a "%" not followed by two hex digits.
std::optional<std::string> strict_percent_decode(const std::string& text);
