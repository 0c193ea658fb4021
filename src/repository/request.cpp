#include "repository/request.h"

#include "text/dates.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <stdexcept>

namespace {

const char* const api_version = "2018-11-09";

void check_request(CURLcode code)
{
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("Unable to set up a request: ") + curl_easy_strerror(code));
}

}  // namespace

void transfer::slist_deleter::operator()(curl_slist* list) const
{
    curl_slist_free_all(list);
}

namespace {

// An error answer's body says more than its code; a little of it is enough.
constexpr size_t error_body_limit = 4096;

}  // namespace

transfer::transfer(const repository_session& session, const transfer_options& options)
    : m_session(session), m_proxy_setting(options.proxy), m_proxy(libcurl_proxy(options.proxy)),
      m_handle(session.open_handle(options))
{
    (void)m_probe.watch(m_handle.get());  // without OpenSSL the issuer is just not named
}

transfer::~transfer() = default;

void transfer::prepare(const request_t& request, body_sink& sink)
{
    CURL* h = m_handle.get();
    m_sink = &sink;
    m_answer_headers.clear();
    m_error_body.clear();
    m_probe.clear();
    m_accepted = false;
    m_stopped = false;
    m_unsent.reset();
    sink.restart();

    // Plain http goes to a loopback service only, and never through a proxy:
    // the token is in the URL, and only a TLS tunnel keeps it from the proxy.
    const bool plain = request.url.compare(0, 7, "http://") == 0;
    const std::optional<proxy_t> proxy = plain ? std::nullopt : m_proxy_setting;
    if (proxy && proxy->shown.empty()) {
        m_unsent.emplace().transport = transport_failure_t::proxy_unusable;
        return;
    }
    look_up_names(request.url, proxy);
    if (m_unsent)
        return;

    check_request(request.head ? curl_easy_setopt(h, CURLOPT_NOBODY, 1L) : curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    check_request(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    check_request(curl_easy_setopt(h, CURLOPT_PROXY, plain ? "" : m_proxy.c_str()));
    check_request(curl_easy_setopt(h, CURLOPT_RANGE, request.range.empty() ? nullptr : request.range.c_str()));

    std::vector<std::string> lines = {std::string("x-ms-version: ") + api_version,
                                      "x-ms-date: " + format_rfc1123(static_cast<long long>(std::time(nullptr))),
                                      "x-ms-client-request-id: " + m_session.new_request_id()};
    lines.insert(lines.end(), request.headers.begin(), request.headers.end());
    m_headers = slist_of(lines);
    check_request(curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get()));
    check_request(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    check_request(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
    check_request(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
    check_request(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
}

transfer::slist_ptr transfer::slist_of(const std::vector<std::string>& lines)
{
    slist_ptr list;
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (!extended)
            throw std::bad_alloc();
        (void)list.release();
        list.reset(extended);
    }
    return list;
}

void transfer::look_up_names(const std::string& url, const std::optional<proxy_t>& proxy)
{
    const address_book::entries names = m_session.look_up_names(url, proxy);
    if (names.stopped) {
        m_unsent.emplace();  // the stop check tells the caller the rest
        return;
    }
    if (names.failed) {
        attempt_result& unsent = m_unsent.emplace();
        unsent.transport =
            names.failed->proxy ? transport_failure_t::proxy_not_resolved : transport_failure_t::name_not_resolved;
        unsent.unresolved_name = names.failed->host;
        return;
    }
    m_found_as = names.service_found_as;
    if (names.resolve.empty())
        return;
    // Set before the last list goes: libcurl reads it when the transfer starts.
    slist_ptr resolve = slist_of(names.resolve);
    check_request(curl_easy_setopt(m_handle.get(), CURLOPT_RESOLVE, resolve.get()));
    m_resolve = std::move(resolve);
}

attempt_result transfer::perform()
{
    if (m_unsent)
        return *m_unsent;
    return finish(curl_easy_perform(m_handle.get()));
}

attempt_result transfer::finish(int code)
{
    attempt_result result;
    result.transport_completed = code == CURLE_OK;
    if (result.transport_completed &&
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK)
        result.transport_completed = false;
    result.headers = std::move(m_answer_headers);
    result.stopped_by_sink = m_stopped;
    result.error_body = std::move(m_error_body);
    CURL* h = m_handle.get();
    transport_end end;
    end.curl_code = code;
    curl_off_t connect_time = 0, pretransfer_time = 0;
    long request_size = 0, connects = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &end.os_errno) != CURLE_OK)
        end.os_errno = 0;
    if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time) != CURLE_OK)
        connect_time = 0;
    if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time) != CURLE_OK)
        pretransfer_time = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size) != CURLE_OK)
        request_size = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK)
        connects = 0;
    if (curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &result.tunnel_status) != CURLE_OK)
        result.tunnel_status = 0;
    if (curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &result.proxy_error) != CURLE_OK)
        result.proxy_error = 0;
    // A connection made (counted once its TCP handshake is done, though a
    // SOCKS proxy's greeting never answered leaves the connect time 0), a
    // CONNECT sent (it counts in the request size), a TLS handshake begun or
    // a whole set-up: each says the first peer was reached.
    end.reached = connects > 0 || connect_time > 0 || request_size > 0 || result.tunnel_status > 0 ||
                  m_probe.found().tls_started;
    end.request_sent = pretransfer_time > 0;
    end.tunnel_status = result.tunnel_status;
    end.tls_watched = m_probe.watching();
    end.chain_trusted = m_probe.found().chain_trusted;
    end.peer_spoke = m_probe.found().peer_spoke;
    result.transport = transport_failure_of(end);
    if (result.transport == transport_failure_t::certificate_not_verified ||
        result.transport == transport_failure_t::certificate_for_other_names)
        result.certificate = m_probe.found();
    result.service_found_as = m_found_as;
    m_answer_headers.clear();
    m_error_body.clear();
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
        if (curl_easy_getinfo(t.m_handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
            return 0;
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
    (void)add_header_line(line, t.m_answer_headers);
    return bytes;
}

size_t transfer::on_body(char* data, size_t size, size_t count, void* self)
{
    auto& t = *static_cast<transfer*>(self);
    const size_t bytes = size * count;
    if (!t.m_accepted) {
        t.m_error_body.append(data, std::min(bytes, error_body_limit - std::min(error_body_limit, t.m_error_body.size())));
        return bytes;
    }
    if (t.m_sink->hold(bytes))
        return CURL_WRITEFUNC_PAUSE;  // handed over again once resumed
    if (!t.m_sink->write(data, bytes)) {
        t.m_stopped = true;
        return 0;  // makes curl end the transfer with a write error
    }
    return bytes;
}

void note_failed_attempt(failure_facts& facts, const attempt_result& result)
{
    forget_request(facts);
    facts.transport = result.transport;
    facts.tunnel_status = result.tunnel_status;
    facts.proxy_error = result.proxy_error;
    facts.certificate_issuer = result.certificate.issuer;
    facts.certificate_problem = result.certificate.problem;
    if (result.transport == transport_failure_t::certificate_for_other_names)
        facts.certificate_names = result.certificate.names;
    facts.unresolved_name = result.unresolved_name;
    facts.service_found_as = result.service_found_as;
    if (result.transport_completed) {
        note_answer(facts, result.status, result.headers);
        note_error_body(facts, result.error_body);
    }
}

attempt_result send_with_retries(repository_session& session, transfer& slot, const request_t& request,
                                 body_sink& sink)
{
    // A failure an earlier request noted, and its operation took in its
    // stride, must not be told as this one's.
    forget_request(session.failure());
    for (int attempts = 1;; ++attempts) {
        slot.prepare(request, sink);
        attempt_result result = slot.perform();
        if (result.succeeded() || result.stopped_by_sink || session.stop_requested())
            return result;
        if (!should_retry(result.transport_completed, result.status, attempts, result.tunnel_status, result.transport)) {
            note_failed_attempt(session.failure(), result);
            return result;
        }
        const auto wait = session.retry_wait(attempts, header_value(result.headers, "retry-after"));
        if (!session.wait(wait))
            return result;
    }
}
