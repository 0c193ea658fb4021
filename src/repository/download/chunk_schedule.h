#pragma once

// Which range of a blob goes out next, and what becomes of a range once its
// request ends: plain bookkeeping over a download_state, with no I/O. Before
// the size is known the only range is chunk 0, of a length not yet known.

#include "diagnosis/failure_facts.h"
#include "repository/download/download_state.h"
#include "repository/download/range_answer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

struct chunk_request_t {
    size_t chunk = 0;
    uint64_t first = 0;  // file offset of the first byte asked for
    uint64_t last = 0;   // of the last byte asked for, inclusive
    // Asked only to hear that the blob is still the one the bytes came
    // from; the answer's body is not written.
    bool confirm = false;
};

// How a request ended, as far as the schedule cares.
struct request_end_t {
    bool transport_completed = false;
    long status = 0;
    answer_verdict_t verdict = answer_verdict_t::drop;  // of the answer whose body was taken, if any
    long tunnel_status = 0;  // a proxy's answer to the request for a tunnel
    transport_failure_t transport = transport_failure_t::none;  // how the transport ended
};

enum class chunk_outcome_t {
    done,     // the chunk is whole
    retry,    // it goes out again, from its first missing byte
    fail,     // the download cannot go on
    changed,  // the blob changed under the download
};

class chunk_schedule {
public:
    // `state` holds what the download knows; unknown, the first request asks
    // for bytes 0 to chunk_size-1. A state that says every byte is in is
    // trusted only after one request for its last byte confirms the blob.
    // The chunks that hold the blob's last `tail_span` bytes go right after
    // the first: an archive's directory stands at its end.
    chunk_schedule(download_state& state, uint64_t chunk_size, uint64_t tail_span = uint64_t{4} << 20);

    // Takes the blob's facts from the first answer; chunk 0 keeps its
    // attempts and stays in flight.
    void plan(const blob_facts_t& blob);
    bool planned() const { return m_state.known; }

    using clock = std::chrono::steady_clock;

    // The next range to ask for at `now`: retries whose wait is over, then
    // chunk 0, then the chunks of the tail from the last one back, then the
    // others in order; nothing when every chunk is whole, in flight or
    // waiting (or, before the plan, once chunk 0 is out).
    std::optional<chunk_request_t> next(clock::time_point now = clock::time_point::max());
    // When the first waiting retry may go; nothing when none waits.
    std::optional<clock::time_point> next_retry_at() const;
    // Bytes of `chunk` that landed in the file.
    void arrived(size_t chunk, uint64_t bytes);
    // What becomes of `chunk` once its request ended; a retry may go from `retry_at`.
    chunk_outcome_t on_finished(size_t chunk, const request_end_t& end, clock::time_point retry_at = {});

    size_t in_flight() const { return m_in_flight_count; }
    int attempts(size_t chunk) const { return m_attempts[chunk]; }

private:
    download_state& m_state;
    uint64_t m_chunk_size;
    std::vector<int> m_attempts;
    std::vector<bool> m_in_flight;
    std::deque<std::pair<size_t, clock::time_point>> m_retry;
    size_t m_cursor = 0;
    size_t m_in_flight_count = 0;
    bool m_confirm = false;  // the confirming request is due or out
    uint64_t m_tail_span;
    size_t m_tail_asked = 0;  // chunks of the tail asked for, from the last one back
    bool m_first_asked = false;
};
