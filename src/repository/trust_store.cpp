#include "repository/trust_store.h"

#include <iterator>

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
