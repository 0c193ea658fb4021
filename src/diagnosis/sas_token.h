#pragma once

// What a SAS token says about itself, read on this machine so that a
// refused request can be explained from the token's own fields. The
// signature is never kept, only whether there is one: nothing taken from
// here can leak it.

#include <cstdint>
#include <optional>
#include <string>

struct sas_fields_t {
    std::optional<int64_t> expiry;  // se, seconds since the epoch, UTC
    std::optional<int64_t> start;   // st
    std::string permissions;        // sp, e.g. "rl"
    std::string resource;           // sr: "c" a container, "b" one blob, ...
    std::string protocols;          // spr: "https" or "https,http"
    std::string address_range;      // sip: "10.1.2.3" or "10.1.2.3-10.1.2.9"
    bool has_signature = false;     // a non-empty sig
    bool has_blank = false;         // a space, a line break or another control character: never part of a token
    bool is_url = false;            // a whole URL (http:// or https://...): the token is only its query
    bool extra_question = false;    // "?" still first once the one leading "?" is taken off
};

// Reads the fields of `token` (with or without one leading "?"), each
// percent-decoded. A field that is missing, unreadable or holds characters
// that the service never puts there stays empty: every field kept is safe to
// show as it is.
sas_fields_t read_sas_fields(const std::string& token);

// Parses a SAS time in the forms the service accepts, always UTC:
// YYYY-MM-DD, YYYY-MM-DDThh:mmZ, YYYY-MM-DDThh:mm:ssZ and the last with a
// fraction of a second (dropped). Nothing for any other text or an
// impossible date.
std::optional<int64_t> parse_sas_time(const std::string& text);

// "%41" and the like become their bytes; a "%" not followed by two hex
// digits stays as it is. A "+" stays a "+".
std::string percent_decode(const std::string& text);
