#include "repository/download/range_transfer.h"

#include "repository/download/chunk_plan.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

void download_context::expect_digest()
{
    digest = std::make_unique<background_digest>(
        part.state().content_md5,
        [this](char* data, size_t size, uint64_t offset) { return part.read_at(data, size, offset); });
}

void range_transfer::start(const chunk_request_t& range, const std::string& url, bool whole)
{
    asked = range;
    verdict = answer_verdict_t::drop;
    write_error = 0;
    held = 0;
    m_next = range.first;
    m_end = range.last + 1;
    const download_state& state = m_context.part.state();
    request_t request;
    request.url = url;
    if (!whole || state.known)
        request.range = std::to_string(range.first) + "-" + std::to_string(range.last);
    const std::string& etag = state.known ? state.etag : m_context.listed.etag;
    if (!etag.empty())
        request.headers.push_back("If-Match: " + etag);
    // A range asked again (its first attempt stalled, broke off or came
    // short) tells a cache on the way to fetch and store it anew: what the
    // cache holds of it may be what failed.
    if (m_context.refresh || m_context.schedule.attempts(range.chunk) > 1)
        request.headers.push_back("Cache-Control: no-cache");
    xfer.prepare(request, *this);
    if (curl_easy_setopt(xfer.handle(), CURLOPT_PRIVATE, this) != CURLE_OK)
        throw std::runtime_error("Unable to set up a request");
}

body_sink::verdict_t range_transfer::accept(long status, const header_map& headers)
{
    if (!m_context.schedule.planned())
        return accept_first(status, headers);
    verdict = judge_range_answer(status, headers, asked.first, asked.last, m_context.part.state());
    return verdict == answer_verdict_t::accept ? verdict_t::take_body
           : verdict == answer_verdict_t::drop ? verdict_t::drop_body
                                               : verdict_t::stop;
}

bool range_transfer::write(const char* data, size_t size)
{
    if (asked.confirm && size <= m_end - m_next) {
        m_next += size;  // the bytes are in the file already
        return true;
    }
    if (size > m_end - m_next || asked.confirm) {
        verdict = answer_verdict_t::fail;  // more than asked for
        return false;
    }
    if (!m_context.part.write_at(data, size, m_next)) {
        verdict = answer_verdict_t::fail;  // the disk refused
        write_error = errno;
        return false;
    }
    if (m_context.digest)
        (void)m_context.digest->offer(data, size, m_next);
    m_context.schedule.arrived(asked.chunk, size);
    m_next += size;
    return true;
}

bool range_transfer::hold(size_t size)
{
    held = m_context.rate && !m_context.rate->take(size, rate_limit::clock::now()) ? size : 0;
    return held != 0;
}

bool range_transfer::resume_when_due(std::optional<rate_limit::clock::time_point>& next)
{
    if (!busy || held == 0 || !m_context.rate)
        return true;
    if (m_context.rate->ready_at(held) <= rate_limit::clock::now()) {
        held = 0;  // the bytes kept back come again, and may be held once more
        if (curl_easy_pause(xfer.handle(), CURLPAUSE_CONT) != CURLE_OK)
            return false;
    }
    if (held != 0) {
        const auto at = m_context.rate->ready_at(held);
        next = next ? std::min(*next, at) : at;
    }
    return true;
}

// The first answer says how large the blob is.
body_sink::verdict_t range_transfer::accept_first(long status, const header_map& headers)
{
    first_answer_t answer = judge_first_answer(status, headers, m_context.chunk_size);
    verdict = answer.verdict;
    if (verdict == answer_verdict_t::drop)
        return verdict_t::drop_body;
    if (verdict != answer_verdict_t::accept)
        return verdict_t::stop;
    const listed_blob_t& listed = m_context.listed;
    const bool other_size = listed.size && answer.blob.size != *listed.size;
    const bool other_etag = !listed.etag.empty() && !answer.blob.etag.empty() && answer.blob.etag != listed.etag;
    if (other_size || other_etag) {
        verdict = answer_verdict_t::changed;  // not the blob the listing told of
        return verdict_t::stop;
    }
    try {
        if (m_context.before_writing)
            m_context.before_writing(answer.blob.size);
    } catch (const std::exception& error) {
        // Carried out as a value: nothing may unwind through libcurl.
        m_context.error = error.what();
        verdict = answer_verdict_t::fail;
        return verdict_t::stop;
    }
    if (answer.blob.chunk_size == m_context.chunk_size)  // a ranged answer: the rest is cut to keep every stream busy
        answer.blob.chunk_size =
            planned_chunk_size(answer.blob.size, answer.blob.first_chunk, m_context.streams, m_context.chunk_size);
    m_context.schedule.plan(answer.blob);
    m_context.part.reserve(answer.blob.size);
    m_context.expect_digest();
    if (answer.blob.size == 0)
        return verdict_t::drop_body;  // the empty blob: a 416 whose body is no blob
    m_next = 0;
    m_end = m_context.part.state().chunk_length(0);
    return verdict_t::take_body;
}

bool resume_held(const std::vector<std::unique_ptr<range_transfer>>& ranges, size_t& first,
                 std::optional<rate_limit::clock::time_point>& next)
{
    next.reset();
    const size_t count = ranges.size();
    for (size_t i = 0; i < count; ++i)
        if (!ranges[(first + i) % count]->resume_when_due(next))
            return false;
    first = count ? (first + 1) % count : 0;
    return true;
}
