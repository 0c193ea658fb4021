/*
 * Downloads a blob as ranges over parallel libcurl transfers, driven by one event loop, and checks
 * its digest at the end. Each pass starts the chunks that are due, lets libcurl move bytes, hands
 * ended attempts to the schedule, feeds the digest, reports progress and sleeps until something
 * can happen. The loop, its transfers and the schedule share the partial download's state, which
 * may come from an earlier run's record or from the listing. The record is saved before any result
 * is returned, and the digest is judged only once the state is complete.
 */
#include "repository/download/ranged_download.h"

#include "repository/download/chunk_plan.h"
#include "repository/download/range_transfer.h"
#include "diagnosis/token_expiry.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The longest sleep of the loop, and so roughly how long a stop can go unnoticed between passes.
constexpr int poll_interval_ms = 100;

struct multi_deleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Owns the multi handle and the transfers attached to it. The URL, options and context are held by
// reference and must outlive it.
class multi_loop {
public:
    multi_loop(repository_session& session, const transfer_options& transfer, const std::string& url,
               const ranged_download_options& options, download_context& context)
        : m_session(session), m_transfer(transfer), m_url(url), m_options(options), m_context(context),
          m_multi(curl_multi_init())
    {
        m_transfer.buffer_size = 128L * 1024;  // per stream: memory stays flat at many streams
        // Turns multiplexing off, so parallel ranges get connections of their own instead of
        // sharing one.
        if (!m_multi ||
            curl_multi_setopt(m_multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING)) != CURLM_OK)
            throw std::runtime_error("Unable to start the HTTP transport");
    }
    // Also covers an exception leaving run: busy handles are detached before the members, the
    // multi handle among them, are destroyed.
    ~multi_loop() { stop_all(); }
    multi_loop(const multi_loop&) = delete;
    multi_loop& operator=(const multi_loop&) = delete;

    ranged_result_t run();

private:
    bool fill();
    bool finish(range_transfer& range, CURLcode code);
    bool conclude(range_transfer& range, const attempt_result& result);
    void stop_all();
    void report();

    repository_session& m_session;
    transfer_options m_transfer;
    const std::string& m_url;
    const ranged_download_options& m_options;
    download_context& m_context;
    std::unique_ptr<CURLM, multi_deleter> m_multi;
    // Held by pointer because libcurl keeps each transfer's address as its private data, which
    // must not move when the vector grows.
    std::vector<std::unique_ptr<range_transfer>> m_ranges;
    size_t m_busy = 0;
    chunk_outcome_t m_outcome = chunk_outcome_t::done;  // done: still running
    // No real byte count equals this, so the first report goes out even when nothing has arrived
    // yet.
    uint64_t m_reported = UINT64_MAX;
    uint64_t m_prefix = 0;  // the file has no gap before here
    expiry_watch m_expiry{read_sas_fields(m_session.settings().sas_token).expiry};
    size_t m_first_resumed = 0;  // where the next look for held ranges starts: each gets its turn
};

// Starts ranges while connections are free; false when one cannot start.
bool multi_loop::fill()
{
    const auto& options = m_options;
    const int allowed = m_context.rate ? rate_limit::streams_for(options.max_rate, options.streams) : options.streams;
    // Until the first answer or a known state has settled the size, there is nothing to divide, so
    // a single request goes out whatever the stream count.
    const size_t streams = m_context.schedule.planned() ? static_cast<size_t>(allowed) : 1;
    while (m_busy < streams) {
        // Nothing to start right now is no failure: run tells from the busy count and the next
        // retry time whether to wait or to end.
        const auto asked = m_context.schedule.next(chunk_schedule::clock::now());
        if (!asked)
            return true;
        range_transfer* idle = nullptr;
        // Idle transfers are used again, so a new one is made only when all are busy and their
        // number stays within the stream count.
        for (auto& range : m_ranges)
            if (!range->busy)
                idle = range.get();
        if (!idle) {
            m_ranges.push_back(std::make_unique<range_transfer>(m_session, m_transfer, m_context));
            idle = m_ranges.back().get();
        }
        idle->start(*asked, m_url, options.whole);
        // Such an attempt never joined the multi handle and sends no completion message, so it is
        // concluded here and never counted as busy.
        if (idle->xfer.ended_unsent()) {
            // A name that does not resolve ends the download; a stop, the loop.
            if (!conclude(*idle, idle->xfer.unsent_result()))
                return false;
            if (m_session.stop_requested())
                return true;
            continue;
        }
        if (curl_multi_add_handle(m_multi.get(), idle->xfer.handle()) != CURLM_OK)
            return false;
        // Set only after the handle was added, so stop_all removes just those that are attached.
        idle->busy = true;
        ++m_busy;
    }
    return true;
}

// Takes a range's end to the schedule; false once the download cannot go on.
bool multi_loop::finish(range_transfer& range, CURLcode code)
{
    (void)curl_multi_remove_handle(m_multi.get(), range.xfer.handle());
    range.busy = false;
    --m_busy;
    return conclude(range, range.xfer.finish(code));
}

// What an attempt's end, sent or not, means for the download.
bool multi_loop::conclude(range_transfer& range, const attempt_result& result)
{
    // The wait grows out of this chunk's attempts so far and the service's Retry-After; the
    // schedule gets it as a point in time and decides whether it is used.
    const auto wait =
        m_session.retry_wait(m_context.schedule.attempts(range.asked.chunk), header_value(result.headers, "retry-after"));
    const chunk_outcome_t outcome = m_context.schedule.on_finished(
        range.asked.chunk,
        {result.transport_completed, result.status, range.verdict, result.tunnel_status, result.transport},
        chunk_schedule::clock::now() + wait);
    if (outcome == chunk_outcome_t::fail || outcome == chunk_outcome_t::changed) {
        m_outcome = outcome;
        failure_facts& facts = m_session.failure();
        note_failed_attempt(facts, result);
        // Points the diagnosis at the local disk and the folder written to, rather than at the
        // network.
        if (range.write_error != 0) {
            facts.local_errno = range.write_error;
            facts.local_folder = m_context.part.part_path().parent_path().string();
        }
        return false;
    }
    return true;
}

// May run twice, at the end of run and in the destructor; the second call finds nothing busy.
void multi_loop::stop_all()
{
    for (auto& range : m_ranges)
        if (range->busy) {
            (void)curl_multi_remove_handle(m_multi.get(), range->xfer.handle());
            range->busy = false;
        }
    m_busy = 0;
}

void multi_loop::report()
{
    const download_state& state = m_context.part.state();
    if (!state.known)
        return;
    const uint64_t done = state.bytes_done();
    // The callbacks hear only of a changed count, while the checkpoint and the expiry watch below
    // run on each pass; checkpoint limits its own saves.
    if (done != m_reported) {
        if (m_options.progress)
            m_options.progress(done, static_cast<int64_t>(state.size));
        if (m_options.landed)
            m_options.landed(state);
        m_reported = done;
    }
    m_context.part.checkpoint(false);
    // Whether the token outlives the download at its rate.
    if (auto warning = m_expiry.observe(std::chrono::steady_clock::now(), static_cast<int64_t>(std::time(nullptr)),
                                        done, state.size))
        m_session.warn(*warning);
}

ranged_result_t multi_loop::run()
{
    const auto& options = m_options;
    const auto stopping = [&options, this] {
        return (options.cancelled && options.cancelled()) || m_session.stop_requested();
    };
    download_state& state = m_context.part.state();
    bool cancelled = false;
    bool running = true;
    report();  // how far an earlier run got
    while (running) {
        if (stopping()) {
            cancelled = true;
            break;
        }
        if (!fill()) {
            m_outcome = chunk_outcome_t::fail;
            break;
        }
        const auto retry_at = m_context.schedule.next_retry_at();
        // Nothing in flight and no retry pending ends the loop; whether the blob is whole is
        // checked afterwards.
        if (m_busy == 0 && !retry_at)
            break;
        int still_running = 0;
        if (curl_multi_perform(m_multi.get(), &still_running) != CURLM_OK) {
            m_outcome = chunk_outcome_t::fail;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            void* range = nullptr;
            if (message->msg != CURLMSG_DONE ||
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &range) != CURLE_OK || !range)
                continue;
            // finish stands before the && so that each queued message is handled even after one
            // has failed. The result is passed by value because the message does not outlive the
            // handle's removal.
            running = finish(*static_cast<range_transfer*>(range), message->data.result) && running;
        }
        // Set when before_writing threw inside a libcurl callback; it is thrown again below, once
        // the handles are detached and the record saved.
        if (!m_context.error.empty())
            break;
        // The digest reads in order, so it may go only as far as the file has no gap: with chunks
        // 0 and 2 in and nothing of 1, that is the end of chunk 0.
        if (m_context.digest)
            m_context.digest->advance_to(m_prefix = state.available_from(m_prefix));
        report();
        std::optional<rate_limit::clock::time_point> resume_at;
        if (!resume_held(m_ranges, m_first_resumed, resume_at)) {
            m_outcome = chunk_outcome_t::fail;
            break;
        }
        // Woken by the sockets, or in time for the stop check, the next
        // retry and the next range the rate cap holds; with no transfer
        // left, this is the wait before a retry.
        auto timeout = std::chrono::milliseconds(poll_interval_ms);
        // Each time can only shorten the sleep: due in 30.4 ms gives 31, overdue gives 0, due in 5
        // s leaves 100. Rounding up avoids waking just before the moment and spinning.
        for (const auto& at : {retry_at, resume_at})
            if (at)
                timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*at - chunk_schedule::clock::now()),
                                     std::chrono::milliseconds(0), timeout);
        if (running && (still_running > 0 || retry_at) &&
            curl_multi_poll(m_multi.get(), nullptr, 0, static_cast<int>(timeout.count()), nullptr) != CURLM_OK) {
            m_outcome = chunk_outcome_t::fail;
            break;
        }
    }

    stop_all();
    report();
    // Forced, since the last pass may have skipped its save; a failed or cancelled run can then be
    // resumed from here.
    m_context.part.checkpoint(true);
    if (!m_context.error.empty())
        throw std::runtime_error(m_context.error);
    if (cancelled)
        return ranged_result_t::cancelled;
    if (m_outcome == chunk_outcome_t::changed)
        return ranged_result_t::blob_changed;
    // An outcome of done says only that no attempt ended the download, so completeness is asked of
    // the state itself.
    if (m_outcome == chunk_outcome_t::fail || !state.complete())
        return ranged_result_t::failed;
    if (!m_context.digest)
        return ranged_result_t::failed;  // a known state always has one
    // Whatever writes the file after this shows in the archive's identity.
    m_context.part.mark_written();
    const blob_digests digests = m_context.digest->finish(state.size, stopping);
    // A stop during hashing leaves the digest incomplete, which must not be taken for a mismatch.
    if (!digests.complete && stopping())
        return ranged_result_t::cancelled;
    const std::string& expected_md5 = m_context.digest->expected_md5();
    if (!digests.verified(expected_md5)) {
        failure_facts& facts = m_session.failure();
        facts.md5_stored = expected_md5;
        facts.md5_computed = digests.md5;
        return ranged_result_t::digest_mismatch;
    }
    // Handed on only after the MD5 check has passed.
    if (m_options.verified)
        m_options.verified(digests.xxh3);
    return ranged_result_t::complete;
}

}  // namespace

ranged_result_t download_ranges(repository_session& session, const transfer_options& transfer,
                                const std::string& signed_url, partial_download& part,
                                const ranged_download_options& options)
{
    // With a chunk size of 0, the expected end of the first range, min(chunk_size, total) - 1,
    // would wrap.
    if (options.streams < 1 || options.chunk_size == 0)
        return ranged_result_t::failed;
    // A listing that tells enough spares the single first request, so all streams can start at
    // once. A loaded record takes precedence, and a request for the whole blob is not cut into
    // ranges.
    if (!part.state().known && !options.whole)
        if (auto planned = plan_from_listing(options.listed, options.streams, options.chunk_size)) {
            // Comes before reserve touches the file. No libcurl frame is on the stack here, so an
            // exception may go straight to the caller.
            if (options.before_writing)
                options.before_writing(planned->size);
            part.state() = std::move(*planned);
            part.reserve(part.state().size);
        }
    chunk_schedule schedule(part.state(), options.chunk_size);
    download_context context{
        part, schedule, options.listed, options.chunk_size, options.streams, options.before_writing, nullptr, {}};
    // Declared outside the condition because the context keeps a pointer to it for as long as the
    // loop runs.
    std::optional<rate_limit> rate;
    if (options.max_rate > 0)
        context.rate = &rate.emplace(options.max_rate, rate_limit::clock::now());
    context.refresh = options.refresh;
    // With the state still unknown, the first accepted answer starts the digest instead.
    if (part.state().known)
        context.expect_digest();
    multi_loop loop(session, transfer, signed_url, options, context);
    return loop.run();
}
