#include "diagnosis/tls_issuer.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr size_t longest_name = 256;

struct bio_deleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// RFC 2253 flags escape control characters and bytes past ASCII, so the
// name can be shown as it is.
std::string printable_name(const X509_NAME* name)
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

// What OpenSSL does when no one asks (X509_verify_cert decides), and a
// note of the certificate where it failed: for an issuer that is not
// trusted here, the last certificate the peer sent, naming that issuer.
int verify_and_note(X509_STORE_CTX* store, void* finding)
{
    const int verified = X509_verify_cert(store);
    auto& noted = *static_cast<tls_issuer_probe::finding*>(finding);
    if (verified <= 0 && noted.issuer.empty() && noted.problem.empty()) {
        if (const X509* failed = X509_STORE_CTX_get_current_cert(store))
            noted.issuer = printable_name(X509_get_issuer_name(failed));
        noted.problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return verified;
}

// Each new TLS connection's context comes through here before its handshake.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* finding)
{
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_context), verify_and_note, finding);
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
    return true;
}
