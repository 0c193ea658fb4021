#pragma once

// Notes, on a transfer's TLS connections, the certificate that failed
// verification: whose issuer it names and why it failed. A proxy that
// intercepts TLS shows itself there, and the failure's explanation can name
// it. Verification itself is left exactly as it was.

#include <string>

class tls_issuer_probe {
public:
    struct finding {
        std::string issuer;   // RFC 2253 form ("CN=...,O=..."), odd bytes escaped
        std::string problem;  // OpenSSL's words: "unable to get local issuer certificate"
    };

    tls_issuer_probe() = default;
    // libcurl holds the probe's address.
    tls_issuer_probe(const tls_issuer_probe&) = delete;
    tls_issuer_probe& operator=(const tls_issuer_probe&) = delete;

    // Watches the TLS connections that `easy_handle` (a CURL*) opens from now
    // on; the handle must not open one once the probe is gone. Returns false
    // when libcurl's TLS library is not OpenSSL: nothing is noted then.
    // Throws std::runtime_error when libcurl refuses otherwise.
    bool watch(void* easy_handle);
    // Forgets what was noted: before each attempt.
    void clear() { m_finding = finding{}; }
    // The first certificate that failed since the last clear; both empty when none did.
    const finding& found() const { return m_finding; }

private:
    finding m_finding;
};
