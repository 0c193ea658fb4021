#pragma once

// Notes, on a transfer's TLS connections, the certificate that failed
// verification: whose issuer it names and why it failed. A proxy that
// intercepts TLS shows itself there, and the failure's explanation can name
// it. Of the last connection, whether its chain was trusted and the names
// its certificate is for (libcurl checks the host name after the chain: a
// trusted certificate that fails is for other hosts), and whether the peer
// sent anything at all. Verification itself is left exactly as it was.

#include <string>
#include <vector>

class tls_issuer_probe {
public:
    struct finding {
        std::string issuer;   // RFC 2253 form ("CN=...,O=..."), odd bytes escaped
        std::string problem;  // OpenSSL's words: "unable to get local issuer certificate"
        bool tls_started = false;  // a TLS handshake began: the connection below it was made
        // Of the last TLS connection:
        bool chain_trusted = false;
        std::vector<std::string> names;  // its certificate's (DNS and IP names, else the common name)
        bool peer_spoke = false;         // a TLS record came from the peer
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
    // The first certificate that failed since the last clear (issuer and
    // problem both empty when none did), and the last connection's facts.
    const finding& found() const { return m_finding; }
    // Whether watch() took: without OpenSSL nothing is noted.
    bool watching() const { return m_watching; }

private:
    finding m_finding;
    bool m_watching = false;
};
