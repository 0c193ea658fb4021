#include "repository/blob_client.h"

#include "repository/url.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>

namespace {

const char* const api_version = "2018-11-09";
constexpr long transfer_buffer_size = 512L * 1024;

struct curl_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

struct slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

struct md_context_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using md_context_ptr = std::unique_ptr<EVP_MD_CTX, md_context_deleter>;

// curl's global state lives for the whole process: set up with the first
// client and released at exit.
void ensure_transport_initialised()
{
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)std::atexit(curl_global_cleanup);
        return true;
    }();
    (void)initialised;
}

std::string lower_ascii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string base64(const unsigned char* data, size_t size)
{
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), data, static_cast<int>(size));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

// What one attempt produced, before the caller decides on success.
struct attempt_result {
    bool transport_completed = false;
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last answer only
};

// The sink of a download attempt: writes through to the stream, counts the
// bytes and hashes them when there is a digest to check.
struct download_sink {
    CURL* handle = nullptr;
    std::ostream* os = nullptr;
    const download_progress_fn* progress = nullptr;
    const std::map<std::string, std::string>* headers = nullptr;
    EVP_MD_CTX* md5 = nullptr;
    // Settled by the answer's status and headers when its first bytes arrive.
    bool started = false;
    bool discard = false;  // an error answer's body is not the blob
    int64_t total = -1;
    uint64_t received = 0;
    bool write_failed = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t stream_body(char* data, size_t size, size_t count, void* user)
{
    auto& sink = *static_cast<download_sink*>(user);
    const size_t bytes = size * count;
    if (!sink.started) {
        long status = 0;
        curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
        sink.discard = status < 200 || status >= 300;
        // Hashing costs as much as the transfer itself: only when there is a digest to compare.
        if (!sink.headers->count("content-md5"))
            sink.md5 = nullptr;
        auto length = sink.headers->find("content-length");
        if (length != sink.headers->end())
            sink.total = std::strtoll(length->second.c_str(), nullptr, 10);
        sink.started = true;
    }
    if (sink.discard)
        return bytes;
    sink.os->write(data, static_cast<std::streamsize>(bytes));
    if (!sink.os->good()) {
        sink.write_failed = true;
        return 0;  // makes curl end the transfer with a write error
    }
    if (sink.md5)
        EVP_DigestUpdate(sink.md5, data, bytes);
    sink.received += bytes;
    if (sink.progress && *sink.progress)
        (*sink.progress)(sink.received, sink.total);
    return bytes;
}

size_t collect_header(char* data, size_t size, size_t count, void* user)
{
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    const std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers.clear();  // a new answer starts (after a 100 Continue, say)
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        size_t begin = colon + 1;
        size_t end = line.size();
        while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
            ++begin;
        while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' '))
            --end;
        headers[lower_ascii(line.substr(0, colon))] = line.substr(begin, end - begin);
    }
    return size * count;
}

}  // namespace

struct blob_client::transport {
    curl_ptr handle;
    transfer_options options;

    explicit transport(transfer_options opts) : options(opts)
    {
        ensure_transport_initialised();
        handle.reset(curl_easy_init());
        if (!handle)
            throw std::runtime_error("Unable to start the HTTP transport");
        CURL* h = handle.get();
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, transfer_buffer_size);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // The same variables curl's own tool honours replace the trust store.
        for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
            const char* bundle = std::getenv(variable);
            if (bundle && *bundle) {
                curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
                break;
            }
        }
    }

    // One request on the kept-alive handle. The body goes to `write` with
    // `write_data`; a HEAD request has none.
    void perform(const char* method, const std::string& url, curl_write_callback write, void* write_data,
                 attempt_result& result)
    {
        CURL* h = handle.get();
        result = attempt_result{};
        if (std::string(method) == "HEAD")
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());

        slist_ptr headers;
        auto add_header = [&headers](const std::string& header) {
            curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
            if (!extended)
                throw std::bad_alloc();
            (void)headers.release();
            headers.reset(extended);
        };
        add_header(std::string("x-ms-version: ") + api_version);
        add_header("x-ms-date: " + format_rfc1123(static_cast<long long>(std::time(nullptr))));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, write_data);

        const CURLcode code = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        result.transport_completed = code == CURLE_OK;
        if (result.transport_completed)
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    }
};

bool should_retry(bool transport_completed, long http_status, int attempts_made)
{
    if (attempts_made >= max_request_attempts)
        return false;
    if (!transport_completed)
        return true;
    if (http_status >= 200 && http_status < 300)
        return false;
    return http_status == 408 || (http_status >= 500 && http_status != 501 && http_status != 505);
}

shared_access_signature_credential::shared_access_signature_credential(std::string token)
    : m_token(sas_token_from_setting(token))
{
}

std::string shared_access_signature_credential::sign_url(const std::string& url) const
{
    return append_sas_token(url, m_token);
}

storage_account::storage_account(std::string account_name,
                                 std::shared_ptr<shared_access_signature_credential> credential, bool use_https,
                                 std::string custom_endpoint)
    : m_endpoint(custom_endpoint.empty()
                     ? std::string(use_https ? "https://" : "http://") + account_name + ".blob.core.windows.net"
                     : std::move(custom_endpoint)),
      m_credential(std::move(credential))
{
}

blob_client::blob_client(std::shared_ptr<storage_account> account, transfer_options options)
    : m_account(std::move(account)), m_transport(std::make_unique<transport>(options))
{
}

blob_client::~blob_client() = default;

std::string blob_client::blob_url(const std::string& container, const std::string& blob) const
{
    return m_account->endpoint() + "/" + percent_encode(container, false) + "/" + percent_encode(blob, true);
}

storage_outcome<list_blobs_segmented_response> blob_client::list_blobs_segmented(
    const std::string& container, const std::string& delimiter, const std::string& continuation_token,
    const std::string& prefix, int max_results)
{
    std::string url = m_account->endpoint() + "/" + percent_encode(container, false) +
                      "?restype=container&comp=list&delimiter=" + percent_encode(delimiter, false) +
                      "&maxresults=" + std::to_string(max_results);
    if (!prefix.empty())
        url += "&prefix=" + percent_encode(prefix, false);
    if (!continuation_token.empty())
        url += "&marker=" + percent_encode(continuation_token, false);
    url = m_account->credential().sign_url(url);

    storage_outcome<list_blobs_segmented_response> outcome;
    attempt_result attempt;
    for (int attempts = 1;; ++attempts) {
        std::string body;
        m_transport->perform("GET", url, collect_body, &body, attempt);
        if (attempt.transport_completed && attempt.status >= 200 && attempt.status < 300) {
            auto page = parse_list_blobs_page(body);
            if (page) {
                outcome.ok = true;
                outcome.result = std::move(*page);
            }
            return outcome;
        }
        if (!should_retry(attempt.transport_completed, attempt.status, attempts))
            return outcome;
    }
}

storage_outcome<blob_property> blob_client::get_blob_properties(const std::string& container,
                                                               const std::string& blob)
{
    const std::string url = m_account->credential().sign_url(blob_url(container, blob));
    storage_outcome<blob_property> outcome;
    attempt_result attempt;
    std::string no_body;
    for (int attempts = 1;; ++attempts) {
        m_transport->perform("HEAD", url, collect_body, &no_body, attempt);
        if (attempt.transport_completed && attempt.status >= 200 && attempt.status < 300) {
            auto modified = attempt.headers.find("last-modified");
            auto time = modified == attempt.headers.end() ? std::nullopt : parse_rfc1123(modified->second);
            if (time) {
                outcome.ok = true;
                outcome.result.last_modified = *time;
                auto length = attempt.headers.find("content-length");
                if (length != attempt.headers.end())
                    outcome.result.size = std::strtoull(length->second.c_str(), nullptr, 10);
            }
            return outcome;
        }
        if (!should_retry(attempt.transport_completed, attempt.status, attempts))
            return outcome;
    }
}

storage_outcome<no_response> blob_client::download_blob_to_stream(const std::string& container,
                                                                 const std::string& blob, uint64_t offset,
                                                                 uint64_t size, std::ostream& os,
                                                                 const download_progress_fn& progress)
{
    storage_outcome<no_response> outcome;
    CURL* h = m_transport->handle.get();
    const bool whole_blob = offset == 0 && size == 0;
    std::string range;
    if (!whole_blob)
        range = std::to_string(offset) + "-" + (size == 0 ? std::string() : std::to_string(offset + size - 1));
    curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    struct range_reset {
        CURL* h;
        ~range_reset() { curl_easy_setopt(h, CURLOPT_RANGE, nullptr); }
    } reset_range{h};

    const std::string url = m_account->credential().sign_url(blob_url(container, blob));
    const std::streampos start = os.tellp();
    md_context_ptr md5(EVP_MD_CTX_new());
    if (!md5 || start == std::streampos(-1))
        return outcome;

    attempt_result attempt;
    for (int attempts = 1;; ++attempts) {
        if (attempts > 1) {
            os.clear();
            if (!os.seekp(start))
                return outcome;
        }
        if (EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)
            return outcome;
        download_sink sink;
        sink.handle = h;
        sink.os = &os;
        sink.progress = &progress;
        sink.headers = &attempt.headers;
        sink.md5 = md5.get();
        m_transport->perform("GET", url, stream_body, &sink, attempt);
        if (sink.write_failed)
            return outcome;  // the disk will not get better by asking again
        if (attempt.transport_completed && attempt.status >= 200 && attempt.status < 300) {
            os.flush();
            if (!os.good())
                return outcome;
            auto length = attempt.headers.find("content-length");
            if (length != attempt.headers.end() &&
                std::strtoull(length->second.c_str(), nullptr, 10) != sink.received)
                return outcome;
            auto announced = attempt.headers.find("content-md5");
            if (whole_blob && announced != attempt.headers.end()) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int digest_size = 0;
                if (EVP_DigestFinal_ex(md5.get(), digest, &digest_size) != 1 ||
                    base64(digest, digest_size) != announced->second)
                    return outcome;
            }
            outcome.ok = true;
            return outcome;
        }
        if (!should_retry(attempt.transport_completed, attempt.status, attempts))
            return outcome;
    }
}
