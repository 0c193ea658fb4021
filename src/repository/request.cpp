#include "repository/request.h"

#include "repository/listing_page.h"

#include <curl/curl.h>

#include <cctype>
#include <ctime>
#include <new>

namespace {

const char* const api_version = "2018-11-09";

std::string lower_ascii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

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

body_sink::verdict_t body_sink::accept(long status, const header_map&)
{
    return status >= 200 && status < 300 ? verdict_t::take_body : verdict_t::drop_body;
}

void transfer::slist_deleter::operator()(curl_slist* list) const
{
    curl_slist_free_all(list);
}

transfer::transfer(const transfer_options& options) : m_handle(pooled_handle(options)) {}

transfer::~transfer() = default;

void transfer::prepare(const request_t& request, body_sink& sink)
{
    CURL* h = m_handle.get();
    m_sink = &sink;
    m_answer_headers.clear();
    m_accepted = false;
    m_stopped = false;
    sink.restart();

    if (request.head)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Plain http goes to a loopback service only, and never through a proxy:
    // the token is in the URL, and only a TLS tunnel keeps it from the proxy.
    const bool plain = request.url.compare(0, 7, "http://") == 0;
    curl_easy_setopt(h, CURLOPT_PROXY, plain ? "" : nullptr);
    curl_easy_setopt(h, CURLOPT_RANGE, request.range.empty() ? nullptr : request.range.c_str());

    std::vector<std::string> lines = {std::string("x-ms-version: ") + api_version,
                                      "x-ms-date: " + format_rfc1123(static_cast<long long>(std::time(nullptr)))};
    lines.insert(lines.end(), request.headers.begin(), request.headers.end());
    m_headers.reset();
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(m_headers.get(), line.c_str());
        if (!extended)
            throw std::bad_alloc();
        (void)m_headers.release();
        m_headers.reset(extended);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

attempt_result transfer::perform()
{
    return finish(curl_easy_perform(m_handle.get()));
}

attempt_result transfer::finish(int code)
{
    attempt_result result;
    result.transport_completed = code == CURLE_OK;
    if (result.transport_completed)
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &result.status);
    result.headers = std::move(m_answer_headers);
    result.stopped_by_sink = m_stopped;
    m_answer_headers.clear();
    return result;
}

size_t transfer::on_header(char* data, size_t size, size_t count, void* self)
{
    auto& t = *static_cast<transfer*>(self);
    const size_t bytes = size * count;
    const std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
        t.m_answer_headers.clear();  // a new answer starts (after a 100 Continue, say)
        return bytes;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {  // interim answers have headers of their own
            const auto verdict = t.m_sink->accept(status, t.m_answer_headers);
            t.m_accepted = verdict == body_sink::verdict_t::take_body;
            if (verdict == body_sink::verdict_t::stop) {
                t.m_stopped = true;
                return 0;
            }
        }
        return bytes;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        size_t begin = colon + 1;
        size_t end = line.size();
        while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
            ++begin;
        while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' '))
            --end;
        t.m_answer_headers[lower_ascii(line.substr(0, colon))] = line.substr(begin, end - begin);
    }
    return bytes;
}

size_t transfer::on_body(char* data, size_t size, size_t count, void* self)
{
    auto& t = *static_cast<transfer*>(self);
    const size_t bytes = size * count;
    if (!t.m_accepted)
        return bytes;
    if (!t.m_sink->write(data, bytes)) {
        t.m_stopped = true;
        return 0;  // makes curl end the transfer with a write error
    }
    return bytes;
}

attempt_result send_with_retries(transfer& slot, const request_t& request, body_sink& sink)
{
    for (int attempts = 1;; ++attempts) {
        slot.prepare(request, sink);
        attempt_result result = slot.perform();
        if (result.succeeded() || result.stopped_by_sink || stop_requested() ||
            !should_retry(result.transport_completed, result.status, attempts))
            return result;
    }
}
