/*
 * Turns container and blob names into signed URLs, sends the requests and reads the answers.
 * Listing, property query and download each build a request_t, pass it with a body sink to
 * send_with_retries and report through storage_outcome, whose ok stays false both for a failed
 * request and for an answer that can't be used. A download goes through stream_sink, which
 * rewinds, judges the headers, writes, and is asked last whether length and digest match. The
 * session is held by reference and must outlive the client.
 */
#include "repository/blob_client.h"

#include "repository/checksum.h"
#include "repository/request.h"
#include "repository/url.h"
#include "text/dates.h"
#include "text/text.h"

#include <ostream>

namespace {

// A download attempt written through to a stream that goes back to where
// it stood before every attempt, counted, and hashed when the answer brings
// a digest to compare with (hashing costs as much as the transfer itself).
class stream_sink final : public body_sink {
public:
    // tellp gives -1 when the stream can't report its position, which seekable() then tells. The
    // progress function is held by reference, so it must outlive the sink.
    stream_sink(std::ostream& os, const download_progress_fn& progress)
        : m_os(os), m_start(os.tellp()), m_progress(progress)
    {
    }
    bool seekable() const { return m_start != std::streampos(-1); }

    void restart() override
    {
        // The clear comes first: a failed write leaves the stream's error bits set, and seekp does
        // nothing on such a stream. The outcome is kept for accept, since restart can't report it.
        m_os.clear();
        m_rewound = static_cast<bool>(m_os.seekp(m_start));
        m_md5.reset();
        m_total = -1;
        m_received = 0;
    }
    verdict_t accept(long status, const header_map& headers) override
    {
        if (status < 200 || status >= 300)
            return verdict_t::drop_body;
        // Without the rewind the body could land behind an earlier attempt's bytes, so the
        // transfer ends here.
        if (!m_rewound)
            return verdict_t::stop;
        if (headers.count("content-md5"))
            m_md5 = std::make_unique<md5_digest>();
        // An unreadable length becomes UINT64_MAX and, once cast, -1: the same "unknown" that an
        // absent one leaves. matches() is stricter and fails on it.
        auto length = headers.find("content-length");
        if (length != headers.end())
            m_total = static_cast<int64_t>(parse_decimal(length->second).value_or(UINT64_MAX));
        return verdict_t::take_body;
    }
    bool write(const char* data, size_t size) override
    {
        m_os.write(data, static_cast<std::streamsize>(size));
        if (!m_os.good())
            return false;
        if (m_md5)
            m_md5->update(data, size);
        m_received += size;
        if (m_progress)
            m_progress(m_received, m_total);
        return true;
    }
    // Whether the body is what the service announced: its length and, for a
    // whole blob, its Content-MD5.
    bool matches(const header_map& headers, bool whole_blob)
    {
        // An optional without a value differs from any number, so an unreadable length fails the
        // check, while an absent one passes.
        auto length = headers.find("content-length");
        if (length != headers.end() && parse_decimal(length->second) != m_received)
            return false;
        // A range skips the digest comparison. base64_final spends the digest, so call this once
        // per attempt.
        auto announced = headers.find("content-md5");
        return !whole_blob || announced == headers.end() || (m_md5 && m_md5->base64_final() == announced->second);
    }

private:
    std::ostream& m_os;
    std::streampos m_start;
    const download_progress_fn& m_progress;
    bool m_rewound = false;
    std::unique_ptr<md5_digest> m_md5;
    int64_t m_total = -1;
    uint64_t m_received = 0;
};

}  // namespace

shared_access_signature_credential::shared_access_signature_credential(std::string token)
    : m_token(sas_token_from_setting(token))
{
}

std::string shared_access_signature_credential::sign_url(const std::string& url) const
{
    return append_sas_token(url, m_token);
}

// use_https and the account name count only when the custom endpoint is empty; a custom one is
// taken as it stands, scheme included.
storage_account::storage_account(std::string account_name,
                                 std::shared_ptr<shared_access_signature_credential> credential, bool use_https,
                                 std::string custom_endpoint)
    : m_endpoint(custom_endpoint.empty()
                     ? std::string(use_https ? "https://" : "http://") + account_name + ".blob.core.windows.net"
                     : std::move(custom_endpoint)),
      m_credential(std::move(credential))
{
}

namespace {

std::shared_ptr<storage_account> account_of(const repository_settings& settings)
{
    auto credential = std::make_shared<shared_access_signature_credential>(settings.sas_token);
    return std::make_shared<storage_account>(settings.account_name, credential, true, settings.custom_endpoint);
}

}  // namespace

blob_client::blob_client(repository_session& session)
    : blob_client(session, account_of(session.settings()), session.transfer())
{
}

blob_client::blob_client(repository_session& session, std::shared_ptr<storage_account> account,
                         transfer_options options)
    : m_session(session), m_account(std::move(account)),
      m_transfer(std::make_unique<transfer>(session, options))
{
}

// Defined here because the header only declares transfer, and unique_ptr needs the full type to
// delete it.
blob_client::~blob_client() = default;

std::string blob_client::signed_blob_url(const std::string& container, const std::string& blob) const
{
    // The names are encoded one by one, so the slashes that join them stay, and the token goes on
    // last.
    return m_account->credential().sign_url(m_account->endpoint() + "/" + percent_encode(container, false) + "/" +
                                            percent_encode(blob, true));
}

storage_outcome<list_blobs_segmented_response> blob_client::list_blobs_segmented(
    const std::string& container, const std::string& delimiter, const std::string& continuation_token,
    const std::string& prefix, int max_results)
{
    request_t request;
    request.url = m_account->endpoint() + "/" + percent_encode(container, false) +
                  "?restype=container&comp=list&delimiter=" + percent_encode(delimiter, false) +
                  "&maxresults=" + std::to_string(max_results);
    // Prefix and marker are left out when empty. Each call fetches one page, and the URL is signed
    // once its query is complete.
    if (!prefix.empty())
        request.url += "&prefix=" + percent_encode(prefix, false);
    if (!continuation_token.empty())
        request.url += "&marker=" + percent_encode(continuation_token, false);
    request.url = m_account->credential().sign_url(request.url);

    storage_outcome<list_blobs_segmented_response> outcome;
    string_sink page;
    if (send_with_retries(m_session, *m_transfer, request, page).succeeded()) {
        auto parsed = parse_list_blobs_page(page.body);
        if (parsed) {
            outcome.ok = true;
            outcome.result = std::move(*parsed);
        }
    }
    return outcome;
}

storage_outcome<blob_property> blob_client::get_blob_properties(const std::string& container,
                                                               const std::string& blob)
{
    request_t request;
    request.head = true;
    request.url = signed_blob_url(container, blob);
    string_sink no_body;
    const attempt_result answer = send_with_retries(m_session, *m_transfer, request, no_body);
    storage_outcome<blob_property> outcome;
    if (!answer.succeeded())
        return outcome;
    auto modified = answer.headers.find("last-modified");
    // The modification time decides success: without a readable one the outcome stays failed. A
    // missing or unreadable length still succeeds, with size 0.
    auto time = modified == answer.headers.end() ? std::nullopt : parse_rfc1123(modified->second);
    if (time) {
        outcome.ok = true;
        outcome.result.last_modified = *time;
        auto length = answer.headers.find("content-length");
        if (length != answer.headers.end())
            outcome.result.size = parse_decimal(length->second).value_or(0);
    }
    return outcome;
}

storage_outcome<no_response> blob_client::download_blob_to_stream(const std::string& container,
                                                                 const std::string& blob, uint64_t offset,
                                                                 uint64_t size, std::ostream& os,
                                                                 const download_progress_fn& progress)
{
    storage_outcome<no_response> outcome;
    request_t request;
    request.url = signed_blob_url(container, blob);
    const bool whole_blob = offset == 0 && size == 0;
    // Both ends of a range are inclusive: offset 100 with size 50 gives "100-149", and offset 100
    // with size 0 gives "100-", everything from there on.
    if (!whole_blob)
        request.range = std::to_string(offset) + "-" + (size == 0 ? std::string() : std::to_string(offset + size - 1));

    stream_sink sink(os, progress);
    if (!sink.seekable())
        return outcome;
    const attempt_result answer = send_with_retries(m_session, *m_transfer, request, sink);
    if (!answer.succeeded())
        return outcome;
    // Buffered bytes may fail only on their way out, so the flush comes before good() is read.
    os.flush();
    outcome.ok = os.good() && sink.matches(answer.headers, whole_blob);
    return outcome;
}
