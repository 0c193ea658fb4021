#pragma once

// One request to the blob service, and the loop that sends it again under
// the retry policy. A `transfer` is one easy handle of the run's session
// with the state of the attempt under way.

#include "repository/headers.h"
#include "repository/retry_policy.h"
#include "repository/session.h"
#include "diagnosis/tls_issuer.h"

#include <memory>
#include <string>
#include <vector>

struct curl_slist;

// Where an answer goes.
class body_sink {
public:
    virtual ~body_sink() = default;
    // Before every attempt.
    virtual void restart() {}
    enum class verdict_t { take_body, drop_body, stop };
    // The final answer's status and headers are in and its body follows. An
    // error answer's body is not the blob (drop_body); stop ends the
    // transfer at once.
    virtual verdict_t accept(long status, const header_map& headers);
    // Returning false ends the transfer at once (a failed write, an answer
    // that is not what was asked for).
    virtual bool write(const char* data, size_t size) = 0;
    // Asked before each write: true keeps the bytes back and pauses the
    // transfer, until whoever drives it resumes it (a rate cap).
    virtual bool hold(size_t size)
    {
        (void)size;
        return false;
    }
};

// A sink that keeps the body in memory (listing pages), up to a limit far
// above what any answer of the service holds: an answer that never ends
// must not take all memory.
class string_sink : public body_sink {
public:
    static constexpr size_t limit = size_t{64} << 20;
    void restart() override { body.clear(); }
    bool write(const char* data, size_t size) override
    {
        if (size > limit - body.size())
            return false;
        body.append(data, size);
        return true;
    }
    std::string body;
};

struct request_t {
    bool head = false;
    std::string url;                   // signed
    std::string range;                 // "first-last"; empty for the whole resource
    std::vector<std::string> headers;  // beyond x-ms-version and x-ms-date
};

struct attempt_result {
    bool transport_completed = false;
    long status = 0;
    header_map headers;
    bool stopped_by_sink = false;
    // What says why an attempt failed: how the transport ended, and the
    // start of an error answer's body.
    transport_failure_t transport = transport_failure_t::none;
    long tunnel_status = 0;  // a proxy's answer to the request for a tunnel; 0: none came
    long proxy_error = 0;    // a SOCKS proxy's failure, libcurl's CURLproxycode
    tls_issuer_probe::finding certificate;
    std::string error_body;
    bool succeeded() const { return transport_completed && status >= 200 && status < 300 && !stopped_by_sink; }
};

class transfer {
public:
    transfer(const repository_session& session, const transfer_options& options);
    ~transfer();
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;

    // Sets up the next attempt of `request`, its answer going to `sink`.
    void prepare(const request_t& request, body_sink& sink);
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
    const repository_session& m_session;
    std::string m_proxy;  // as libcurl_proxy gives it; empty: none
    curl_easy_ptr m_handle;
    std::unique_ptr<curl_slist, slist_deleter> m_headers;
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
