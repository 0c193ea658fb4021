#include "diagnosis/tls_issuer.h"

#include "text/printable.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr size_t longest_name = 256;
constexpr size_t most_names = 8;

struct bio_deleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// RFC 2253 flags escape control characters and bytes past ASCII, so the
// name can be shown as it is.
std::string rfc2253_name(const X509_NAME* name)
{
    std::unique_ptr<BIO, bio_deleter> out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return std::string();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    std::string text = size > 0 && data ? std::string(data, static_cast<size_t>(size)) : std::string();
    if (text.size() > longest_name)
        text.replace(longest_name, std::string::npos, "...");
    return text;
}

std::string string_of(const ASN1_STRING* text)
{
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(text));
    const int length = ASN1_STRING_length(text);
    return data && length > 0 ? printable_name(std::string(data, static_cast<size_t>(length))) : std::string();
}

// The hosts a certificate is for: its DNS and IP names, else (as libcurl
// reads it) its common name.
std::vector<std::string> names_of(X509* certificate)
{
    std::vector<std::string> names;
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives) && names.size() < most_names; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
        if (name->type == GEN_DNS)
            names.push_back(string_of(name->d.dNSName));
        const int length = name->type == GEN_IPADD ? ASN1_STRING_length(name->d.iPAddress) : 0;
        char text[INET6_ADDRSTRLEN];
        if ((length == 4 || length == 16) &&
            ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text))
            names.push_back(text);
    }
    GENERAL_NAMES_free(alternatives);
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int common = subject && names.empty() ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (common >= 0)
        names.push_back(string_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, common))));
    return names;
}

// What OpenSSL does when no one asks (X509_verify_cert decides), and a
// note of the certificate where it failed: for an issuer that is not
// trusted here, the last certificate the peer sent, naming that issuer.
// A chain that verified leaves the names its certificate is for.
int verify_and_note(X509_STORE_CTX* store, void* finding)
{
    const int verified = X509_verify_cert(store);
    auto& noted = *static_cast<tls_issuer_probe::finding*>(finding);
    noted.chain_trusted = verified > 0;
    if (verified > 0)
        if (X509* leaf = X509_STORE_CTX_get0_cert(store))
            noted.names = names_of(leaf);
    if (verified <= 0 && noted.issuer.empty() && noted.problem.empty()) {
        if (const X509* failed = X509_STORE_CTX_get_current_cert(store))
            noted.issuer = rfc2253_name(X509_get_issuer_name(failed));
        noted.problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return verified;
}

// Anything the peer sends, a record header first, comes through here. The
// first says enough, and the connection may outlive the probe in the run's
// pool: the callback goes with it.
void on_message(int written, int, int, const void*, size_t, SSL* ssl, void* finding)
{
    if (written)
        return;
    static_cast<tls_issuer_probe::finding*>(finding)->peer_spoke = true;
    SSL_set_msg_callback(ssl, nullptr);
}

// Each new TLS connection's context comes through here before its handshake.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* finding)
{
    auto& noted = *static_cast<tls_issuer_probe::finding*>(finding);
    noted.tls_started = true;
    noted.chain_trusted = false;
    noted.names.clear();
    noted.peer_spoke = false;
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    SSL_CTX_set_cert_verify_callback(context, verify_and_note, finding);
    SSL_CTX_set_msg_callback(context, on_message);
    SSL_CTX_set_msg_callback_arg(context, finding);
    return CURLE_OK;
}

bool libcurl_uses_openssl()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

}  // namespace

bool tls_issuer_probe::watch(void* easy_handle)
{
    // The context handed over is an SSL_CTX only under OpenSSL.
    if (!libcurl_uses_openssl())
        return false;
    CURL* handle = static_cast<CURL*>(easy_handle);
    const curl_ssl_ctx_callback callback = on_ssl_context;
    CURLcode code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &m_finding);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, callback);
    if (code == CURLE_NOT_BUILT_IN || code == CURLE_UNKNOWN_OPTION)
        return false;
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("Unable to watch TLS certificates: ") + curl_easy_strerror(code));
    m_watching = true;
    return true;
}
