/*
 * Wraps an OpenSSL digest context that the constructor starts, update feeds and base64_final ends,
 * turning the raw digest into base64 text.
 */
#include "repository/checksum.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

void md5_digest::context_deleter::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

md5_digest::md5_digest() : m_context(EVP_MD_CTX_new())
{
    if (!m_context)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(m_context.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("Unable to start an MD5 digest");
}

md5_digest::~md5_digest() = default;

void md5_digest::update(const char* data, size_t size)
{
    EVP_DigestUpdate(m_context.get(), data, size);
}

std::string md5_digest::base64_final()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest, &digest_size) != 1)
        return "";
    // Four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes: 16
    // MD5 bytes need 4 * 6 + 1 = 25, cut to 24 below.
    std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), digest, static_cast<int>(digest_size));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}
