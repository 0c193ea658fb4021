#pragma once

// One request to the blob service, and the loop that sends it again under
// the retry policy. A `transfer` is one easy handle of the run's session
// with the state of the attempt under way.

#include "repository/attempt.h"
#include "repository/body_sink.h"
#include "repository/retry_policy.h"
#include "repository/session.h"
#include "diagnosis/tls_issuer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct curl_slist;

class transfer {
public:
    transfer(const repository_session& session, const transfer_options& options);
    ~transfer();
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;

    // Sets up the next attempt of `request`, its answer going to `sink`:
    // looks up the names it needs (stopping when the session says so).
    void prepare(const request_t& request, body_sink& sink);
    // Whether the prepared attempt ended before anything went out: a name
    // that did not resolve, a proxy URL libcurl cannot use, a stop during a
    // lookup. It is then not for libcurl; unsent_result() says how it ended.
    bool ended_unsent() const { return m_unsent.has_value(); }
    attempt_result unsent_result() const { return m_unsent.value_or(attempt_result{}); }
    // Runs the prepared attempt to its end on this thread.
    attempt_result perform();
    // The result of an attempt that a multi handle ended with `code` (a CURLcode).
    attempt_result finish(int code);
    // The easy handle (a CURL*), for a multi handle.
    void* handle() const { return m_handle.get(); }

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);

    struct slist_deleter {
        void operator()(curl_slist* list) const;
    };
    using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;
    static slist_ptr slist_of(const std::vector<std::string>& lines);
    // Looks up the names the attempt needs and hands libcurl their addresses;
    // notes in m_unsent a name that did not resolve, or a stop.
    void look_up_names(const std::string& url, const std::optional<proxy_t>& proxy);
    const repository_session& m_session;
    std::optional<proxy_t> m_proxy_setting;
    std::string m_proxy;  // as libcurl_proxy gives it; empty: none
    curl_easy_ptr m_handle;
    slist_ptr m_headers;
    slist_ptr m_resolve;  // the addresses looked up, for CURLOPT_RESOLVE
    std::optional<attempt_result> m_unsent;
    std::string m_found_as;
    body_sink* m_sink = nullptr;
    header_map m_answer_headers;
    std::string m_error_body;
    tls_issuer_probe m_probe;
    bool m_accepted = false;
    bool m_stopped = false;
};

// Notes in `facts` what the last attempt of a failed request tells.
void note_failed_attempt(failure_facts& facts, const attempt_result& result);

// Sends `request` until it succeeds or the retry policy gives up, waiting
// between attempts as the policy says, and returns the last attempt's
// result. A sink that stops a transfer ends the loop: a disk that refused a
// write does not get better by asking again.
attempt_result send_with_retries(repository_session& session, transfer& slot, const request_t& request,
                                 body_sink& sink);
