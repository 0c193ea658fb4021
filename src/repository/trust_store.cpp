/*
 * Picks the CA bundle file and offers two checks on a bundle's content. choose_ca_bundle touches
 * no file itself but asks the predicate it is given, while read_ca_bundle loads a file whose text
 * holds_no_pem_certificate can then scan. The three share no state.
 */
#include "repository/trust_store.h"

#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>

// Order matters, as the first existing place wins. The size is also fixed in the header's
// declaration, so both change together.
const char* const known_ca_bundles[5] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};

ca_bundle_t choose_ca_bundle(const std::string& curl_ca_bundle, const std::string& ssl_cert_file,
                             const std::function<bool(const std::string& path)>& exists)
{
    ca_bundle_t bundle;
    if (!curl_ca_bundle.empty()) {
        bundle.file = curl_ca_bundle;
        bundle.variable = "CURL_CA_BUNDLE";
    } else if (!ssl_cert_file.empty()) {
        bundle.file = ssl_cert_file;
        bundle.variable = "SSL_CERT_FILE";
    }
    if (!bundle.variable.empty()) {
        // A named file that is missing is still kept, with is_file false; neither the other
        // variable nor the known places are tried instead.
        bundle.is_file = exists(bundle.file);
    } else {
        for (const char* place : known_ca_bundles) {
            if (exists(place)) {
                bundle.file = place;
                return bundle;
            }
        }
        bundle.looked_in.assign(std::begin(known_ca_bundles), std::end(known_ca_bundles));
    }
    return bundle;
}

bool holds_no_pem_certificate(const std::string& text)
{
    const std::string begin = "-----BEGIN ";
    // Looks at every BEGIN line, so a key ahead of a certificate does not hide it. An unfinished
    // label ends the search.
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const size_t label = at + begin.size();
        const size_t end = text.find("-----", label);
        if (end == std::string::npos)
            break;
        const std::string name = text.substr(label, end - label);
        if (name == "CERTIFICATE" || name == "TRUSTED CERTIFICATE" || name == "X509 CERTIFICATE")
            return false;
    }
    return true;
}

std::optional<std::string> read_ca_bundle(const std::string& path)
{
    // O_NONBLOCK lets the open of a FIFO return at once. The type is then checked on the open
    // descriptor, so it is that of the very file read.
    file_descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    std::string text;
    // A failed read drops the text gathered so far; an empty file gives an empty string, not
    // nullopt.
    if (read_to_end(file.get(), [&text](const char* data, size_t size) { text.append(data, size); }, {}) != 0)
        return std::nullopt;
    return text;
}
