#include "repository/download/chunk_schedule.h"

#include "repository/retry_policy.h"

#include <algorithm>

chunk_schedule::chunk_schedule(download_state& state, uint64_t chunk_size, uint64_t tail_span)
    : m_state(state), m_chunk_size(chunk_size), m_attempts(state.known ? state.chunk_done.size() : 1, 0),
      m_in_flight(m_attempts.size(), false), m_confirm(state.known && state.size > 0 && state.complete()),
      m_tail_span(tail_span)
{
}

void chunk_schedule::plan(const blob_facts_t& blob)
{
    m_state.plan(blob.size, blob.chunk_size, blob.first_chunk);
    m_state.etag = blob.etag;
    m_state.content_md5 = blob.content_md5;
    const int first_attempts = m_attempts.empty() ? 0 : m_attempts[0];
    const bool first_out = !m_in_flight.empty() && m_in_flight[0];
    m_attempts.assign(m_state.chunk_done.size(), 0);
    m_in_flight.assign(m_state.chunk_done.size(), false);
    if (!m_attempts.empty()) {
        m_attempts[0] = first_attempts;
        m_in_flight[0] = first_out;
    }
    m_cursor = 1;
    m_first_asked = true;
}

std::optional<chunk_request_t> chunk_schedule::next(clock::time_point now)
{
    const auto start = [&](size_t chunk) {
        ++m_attempts[chunk];
        m_in_flight[chunk] = true;
        ++m_in_flight_count;
        chunk_request_t request;
        request.chunk = chunk;
        if (!m_state.known) {
            request.last = m_chunk_size - 1;
            return request;
        }
        request.first = m_state.chunk_start(chunk) + m_state.chunk_done[chunk];
        request.last = m_state.chunk_start(chunk) + m_state.chunk_length(chunk) - 1;
        return request;
    };
    if (m_confirm) {
        const size_t last = m_state.chunk_done.size() - 1;
        if (m_in_flight[last] || (!m_retry.empty() && m_retry.front().second > now))
            return std::nullopt;
        m_retry.clear();
        ++m_attempts[last];
        m_in_flight[last] = true;
        ++m_in_flight_count;
        return chunk_request_t{last, m_state.size - 1, m_state.size - 1, true};
    }
    // A chunk waiting for its retry goes only once its wait is over.
    const auto held_back = [&](size_t chunk) {
        return std::any_of(m_retry.begin(), m_retry.end(), [chunk](const auto& entry) { return entry.first == chunk; });
    };
    const auto missing = [&](size_t chunk) {
        return !m_in_flight[chunk] && (!m_state.known || m_state.chunk_done[chunk] < m_state.chunk_length(chunk));
    };
    for (auto waiting = m_retry.begin(); waiting != m_retry.end();) {
        const auto [chunk, ready_at] = *waiting;
        if (ready_at > now) {
            ++waiting;
            continue;
        }
        waiting = m_retry.erase(waiting);
        if (missing(chunk))
            return start(chunk);
    }
    if (!m_state.known)
        return m_cursor == 0 && missing(0) ? std::optional<chunk_request_t>(start(m_cursor++)) : std::nullopt;
    if (m_state.chunk_done.empty())
        return std::nullopt;
    if (!m_first_asked) {
        m_first_asked = true;
        if (missing(0) && !held_back(0))
            return start(0);
    }
    // The tail goes right after the first chunk: an archive's directory
    // stands at its end, and the unpacking can start from it.
    const size_t last = m_state.chunk_done.size() - 1;
    const size_t first_tail =
        std::max<size_t>(1, m_state.chunk_of(m_state.size - std::min(m_state.size, m_tail_span)));
    while (last >= first_tail && m_tail_asked <= last - first_tail) {
        const size_t chunk = last - m_tail_asked++;
        if (missing(chunk) && !held_back(chunk))
            return start(chunk);
    }
    for (; m_cursor < last + 1; ++m_cursor)
        if (missing(m_cursor) && !held_back(m_cursor))
            return start(m_cursor++);
    return std::nullopt;
}

void chunk_schedule::arrived(size_t chunk, uint64_t bytes)
{
    if (m_state.known)
        m_state.chunk_done[chunk] += bytes;
}

std::optional<chunk_schedule::clock::time_point> chunk_schedule::next_retry_at() const
{
    std::optional<clock::time_point> first;
    for (const auto& [chunk, ready_at] : m_retry)
        if (!first || ready_at < *first)
            first = ready_at;
    return first;
}

chunk_outcome_t chunk_schedule::on_finished(size_t chunk, const request_end_t& end, clock::time_point retry_at)
{
    if (chunk < m_in_flight.size() && m_in_flight[chunk]) {
        m_in_flight[chunk] = false;
        --m_in_flight_count;
    }
    if (end.verdict == answer_verdict_t::changed || (end.transport_completed && end.status == 412))
        return chunk_outcome_t::changed;
    if (end.verdict == answer_verdict_t::fail)
        return chunk_outcome_t::fail;
    const bool succeeded = end.transport_completed && end.status >= 200 && end.status < 300;
    if (m_state.known && m_state.size == 0)
        return chunk_outcome_t::done;  // the empty blob: nothing to fetch
    if (m_confirm && succeeded && end.verdict == answer_verdict_t::accept) {
        m_confirm = false;
        return chunk_outcome_t::done;
    }
    const bool whole = !m_confirm && m_state.known && chunk < m_state.chunk_done.size() &&
                       m_state.chunk_done[chunk] == m_state.chunk_length(chunk);
    if (succeeded && whole && end.verdict == answer_verdict_t::accept)
        return chunk_outcome_t::done;
    if (succeeded && end.verdict != answer_verdict_t::accept)
        return chunk_outcome_t::fail;  // a success that is not the range asked for
    // A body cut short ends as a transport error; what arrived of it stays.
    const bool completed = end.transport_completed && !succeeded;
    if (!should_retry(completed, end.status, m_attempts[chunk], end.tunnel_status, end.transport))
        return chunk_outcome_t::fail;
    m_retry.emplace_back(chunk, retry_at);
    return chunk_outcome_t::retry;
}
