#pragma once

// Which CA bundle the blob service's certificate is checked against. A
// libcurl built on one distribution knows only that distribution's place
// for it; the places of the others are looked at too, so that one program
// verifies on any of them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Where distributions keep their CA bundle, in the order they are looked at:
// Debian, Ubuntu and Alpine (a link there); Red Hat, Fedora and Amazon Linux;
// SUSE; Alpine; Red Hat's extracted store.
extern const char* const known_ca_bundles[5];

struct ca_bundle_t {
    std::string file;      // given to libcurl; empty: none, libcurl's own default stays
    std::string variable;  // CURL_CA_BUNDLE or SSL_CERT_FILE when one named the file; empty: found
    std::vector<std::string> looked_in;  // every known place, when none held a bundle
    bool is_file = true;                 // false: what the variable names is missing or no regular file
};

// The file CURL_CA_BUNDLE names, else the one SSL_CERT_FILE names (each
// taken as it is, empty meaning unset), else the first known place for
// which `exists` holds; else none, with the places looked in. `exists`
// holds for regular files only.
// Whether `text` holds no certificate libcurl can take from a CA bundle:
// none in PEM form (BEGIN CERTIFICATE, TRUSTED CERTIFICATE or X509
// CERTIFICATE), as an empty file, a DER file or a key alone.
bool holds_no_pem_certificate(const std::string& text);

// What the regular file at `path` holds, following links; nothing when it
// is no regular file or cannot be read. Never waits on a FIFO.
std::optional<std::string> read_ca_bundle(const std::string& path);

ca_bundle_t choose_ca_bundle(const std::string& curl_ca_bundle, const std::string& ssl_cert_file,
                             const std::function<bool(const std::string& path)>& exists);
