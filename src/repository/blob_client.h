#pragma once

#include "repository/listing_page.h"
#include "repository/session.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

// The package container's blob service, reached over HTTP(S) with a SAS
// token. Each request runs on the calling thread, on connections of the
// run's session.

class shared_access_signature_credential {
public:
    // One leading "?" of the token is dropped.
    explicit shared_access_signature_credential(std::string token);
    // The request URL with the token appended as (part of) its query.
    std::string sign_url(const std::string& url) const;

private:
    std::string m_token;
};

class storage_account {
public:
    // With an empty custom endpoint the account's public blob endpoint is
    // used: http(s)://<account>.blob.core.windows.net.
    storage_account(std::string account_name, std::shared_ptr<shared_access_signature_credential> credential,
                    bool use_https, std::string custom_endpoint);
    const std::string& endpoint() const { return m_endpoint; }
    const shared_access_signature_credential& credential() const { return *m_credential; }

private:
    std::string m_endpoint;
    std::shared_ptr<shared_access_signature_credential> m_credential;
};

// Called while a download streams: bytes in the file so far, and the total
// when known (else -1).
using download_progress_fn = std::function<void(uint64_t received, int64_t total)>;

struct no_response {};

template <class T>
struct storage_outcome {
    bool ok = false;
    T result{};
    bool success() const { return ok; }
    const T& response() const { return result; }
};

struct blob_property {
    int64_t last_modified = 0;
    uint64_t size = 0;
};

class transfer;

class blob_client {
public:
    // The repository that the session's settings name.
    explicit blob_client(repository_session& session);
    blob_client(repository_session& session, std::shared_ptr<storage_account> account, transfer_options options);
    ~blob_client();
    blob_client(const blob_client&) = delete;
    blob_client& operator=(const blob_client&) = delete;

    storage_outcome<list_blobs_segmented_response> list_blobs_segmented(
        const std::string& container, const std::string& delimiter, const std::string& continuation_token,
        const std::string& prefix, int max_results);

    storage_outcome<blob_property> get_blob_properties(const std::string& container, const std::string& blob);

    // Offset 0 with size 0 asks for the whole blob. Before an attempt is
    // repeated the stream goes back to where it stood at the start. A whole
    // blob is checked against the Content-MD5 and Content-Length sent with
    // it; a failed write to `os` fails the download at once.
    storage_outcome<no_response> download_blob_to_stream(const std::string& container, const std::string& blob,
                                                         uint64_t offset, uint64_t size, std::ostream& os,
                                                         const download_progress_fn& progress = {});

    // The blob's URL with the token: what a download of its own asks for.
    std::string signed_blob_url(const std::string& container, const std::string& blob) const;

private:

    repository_session& m_session;
    std::shared_ptr<storage_account> m_account;
    std::unique_ptr<transfer> m_transfer;
};
