#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

// An MD5 digest fed piece by piece, given in base64 as the blob service
// reports one (Content-MD5, x-ms-blob-content-md5).
class md5_digest {
public:
    md5_digest();
    ~md5_digest();
    md5_digest(const md5_digest&) = delete;
    md5_digest& operator=(const md5_digest&) = delete;

    void update(const char* data, size_t size);
    // The digest of everything fed; the object is spent afterwards.
    std::string base64_final();

private:
    struct context_deleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, context_deleter> m_context;
};
