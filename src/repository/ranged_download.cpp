#include "repository/ranged_download.h"

#include "repository/checksum.h"
#include "repository/request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>

namespace {

constexpr size_t no_chunk = static_cast<size_t>(-1);
constexpr size_t readback_size = size_t{256} * 1024;
constexpr int poll_interval_ms = 100;
// What the MD5 reads back between two looks at the transfers: a few
// milliseconds of hashing, so that no socket waits long.
constexpr uint64_t hash_step = uint64_t{2} << 20;

bool parse_decimal(const std::string& text, size_t begin, size_t end, uint64_t& value)
{
    if (begin >= end)
        return false;
    value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

struct multi_deleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool write_all_at(int fd, const char* data, size_t size, uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

class ranged_engine;

// One connection's worth of work: the range in flight and where its next
// byte goes.
struct stream_slot final : body_sink {
    stream_slot(ranged_engine& owner, const transfer_options& options) : engine(owner), xfer(options) {}
    verdict_t accept(long status, const header_map& headers) override;
    bool write(const char* data, size_t size) override;

    ranged_engine& engine;
    transfer xfer;
    size_t chunk = no_chunk;
    uint64_t next = 0;  // file offset of the next byte
    uint64_t end = 0;   // one past the last byte asked for
    bool busy = false;
    bool taken = false;  // the answer's body is being written
};

class ranged_engine {
public:
    ranged_engine(const std::string& url, const transfer_options& transfer, int fd, download_state& state,
                  const ranged_download_options& options)
        : m_url(url), m_transfer(transfer), m_fd(fd), m_state(state), m_options(options)
    {
        m_transfer.buffer_size = 128L * 1024;  // per stream: memory stays flat at many streams
    }
    ~ranged_engine()
    {
        for (auto& slot : m_slots)
            if (slot->busy)
                curl_multi_remove_handle(m_multi.get(), slot->xfer.handle());
    }
    ranged_engine(const ranged_engine&) = delete;
    ranged_engine& operator=(const ranged_engine&) = delete;

    ranged_result_t run();

    body_sink::verdict_t accept(stream_slot& slot, long status, const header_map& headers);
    bool write(stream_slot& slot, const char* data, size_t size);

private:
    enum class outcome_t { running, failed, changed };

    void learn_blob(uint64_t size, const std::string& etag, const std::string& content_md5, uint64_t chunk_size);
    void track_chunks();
    void start(stream_slot& slot, size_t chunk);
    void fill_slots();
    size_t next_chunk();
    void finish(stream_slot& slot, CURLcode code);
    bool hash_prefix(uint64_t budget);
    bool hash_pending() const;
    void report(bool final_checkpoint);
    void stop(outcome_t outcome)
    {
        if (m_outcome == outcome_t::running)
            m_outcome = outcome;
    }

    std::string m_url;
    transfer_options m_transfer;
    int m_fd;
    download_state& m_state;
    const ranged_download_options& m_options;

    std::unique_ptr<CURLM, multi_deleter> m_multi{curl_multi_init()};
    std::vector<std::unique_ptr<stream_slot>> m_slots;
    size_t m_busy = 0;
    outcome_t m_outcome = outcome_t::running;
    std::exception_ptr m_error;

    std::vector<int> m_attempts;      // per chunk
    std::vector<bool> m_in_flight;    // per chunk
    std::deque<size_t> m_retry;       // chunks to go again, before new ones
    size_t m_cursor = 0;              // chunks below it were started at least once
    int m_first_attempts = 0;         // of the request that learns the size
    bool m_learning = false;          // that request is out

    std::unique_ptr<md5_digest> m_md5;
    std::vector<char> m_readback;
    uint64_t m_hashed = 0;  // the MD5 has seen the file up to here
    uint64_t m_done = 0;    // bytes in the file, over all chunks
    uint64_t m_reported = static_cast<uint64_t>(-1);
    std::chrono::steady_clock::time_point m_last_checkpoint = std::chrono::steady_clock::now();
};

body_sink::verdict_t stream_slot::accept(long status, const header_map& headers)
{
    const verdict_t verdict = engine.accept(*this, status, headers);
    taken = verdict == verdict_t::take_body;
    return verdict;
}

bool stream_slot::write(const char* data, size_t size)
{
    return engine.write(*this, data, size);
}

std::string header(const header_map& headers, const char* name)
{
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

body_sink::verdict_t ranged_engine::accept(stream_slot& slot, long status, const header_map& headers)
{
    using verdict_t = body_sink::verdict_t;
    const auto range = parse_content_range(header(headers, "content-range"));
    if (!m_state.known) {
        // The first answer: it says how large the blob is.
        try {
            if (status == 416 && range && !range->satisfied && range->total == 0) {
                // An empty blob satisfies no range.
                learn_blob(0, header(headers, "etag"), header(headers, "x-ms-blob-content-md5"), m_options.chunk_size);
                return verdict_t::drop_body;
            }
            if (status == 200) {
                // The range was ignored: the whole blob comes in this answer,
                // as one chunk, with the whole blob's Content-MD5.
                uint64_t size = 0;
                const std::string length = header(headers, "content-length");
                if (!parse_decimal(length, 0, length.size(), size)) {
                    stop(outcome_t::failed);
                    return verdict_t::stop;
                }
                learn_blob(size, header(headers, "etag"), header(headers, "content-md5"), std::max<uint64_t>(size, 1));
                slot.next = 0;
                slot.end = size;
                return verdict_t::take_body;
            }
            if (status != 206)
                return verdict_t::drop_body;
            if (!range || !range->satisfied || range->first != 0 ||
                range->last != std::min(m_options.chunk_size, range->total) - 1 ||
                chunk_count(range->total, m_options.chunk_size) > max_chunks) {
                stop(outcome_t::failed);
                return verdict_t::stop;
            }
            learn_blob(range->total, header(headers, "etag"), header(headers, "x-ms-blob-content-md5"),
                       m_options.chunk_size);
        } catch (...) {
            m_error = std::current_exception();
            stop(outcome_t::failed);
            return verdict_t::stop;
        }
        slot.next = 0;
        slot.end = m_state.chunk_length(0);
        return verdict_t::take_body;
    }

    if (status == 412 || status == 416) {  // another blob stands under the name now
        stop(outcome_t::changed);
        return verdict_t::stop;
    }
    if (status != 206)
        return verdict_t::drop_body;  // the retry policy decides once it ends
    const std::string etag = header(headers, "etag");
    if (range && range->satisfied && range->total != m_state.size) {
        stop(outcome_t::changed);
        return verdict_t::stop;
    }
    if (!etag.empty() && !m_state.etag.empty() && etag != m_state.etag) {
        stop(outcome_t::changed);
        return verdict_t::stop;
    }
    if (!range || !range->satisfied || range->first != slot.next || range->last != slot.end - 1) {
        stop(outcome_t::failed);
        return verdict_t::stop;
    }
    return verdict_t::take_body;
}

bool ranged_engine::write(stream_slot& slot, const char* data, size_t size)
{
    if (size > slot.end - slot.next || !write_all_at(m_fd, data, size, slot.next)) {
        stop(outcome_t::failed);  // more than asked for, or the disk refused
        return false;
    }
    if (m_md5 && slot.next == m_hashed) {
        m_md5->update(data, size);
        m_hashed += size;
    }
    slot.next += size;
    m_state.chunk_done[slot.chunk] += size;
    m_done += size;
    return true;
}

void ranged_engine::learn_blob(uint64_t size, const std::string& etag, const std::string& content_md5,
                               uint64_t chunk_size)
{
    if (m_options.before_writing)
        m_options.before_writing(size);
    m_state.plan(size, chunk_size);
    m_state.etag = etag;
    m_state.content_md5 = content_md5;
    track_chunks();
    if (!m_attempts.empty()) {  // the first chunk is on its way already
        m_attempts[0] = m_first_attempts;
        m_in_flight[0] = true;
        m_cursor = 1;
    }
    // Sized up front so that the ranges land in place; a file system that
    // cannot reserve the space is still written to.
    if (size > 0 && ::fallocate(m_fd, 0, 0, static_cast<off_t>(size)) != 0)
        (void)::ftruncate(m_fd, static_cast<off_t>(size));
}

// The per-chunk bookkeeping of a planned state, and the MD5 when there is one to check.
void ranged_engine::track_chunks()
{
    m_attempts.assign(m_state.chunk_done.size(), 0);
    m_in_flight.assign(m_state.chunk_done.size(), false);
    m_done = m_state.bytes_done();
    if (!m_state.content_md5.empty())
        m_md5 = std::make_unique<md5_digest>();
}

void ranged_engine::start(stream_slot& slot, size_t chunk)
{
    request_t request;
    request.url = m_url;
    if (chunk == no_chunk) {
        // The first request: the first chunk, whatever the blob's size.
        ++m_first_attempts;
        m_learning = true;
        slot.chunk = 0;
        slot.next = 0;
        slot.end = m_options.chunk_size;
        request.range = "0-" + std::to_string(m_options.chunk_size - 1);
    } else {
        ++m_attempts[chunk];
        m_in_flight[chunk] = true;
        slot.chunk = chunk;
        slot.next = chunk * m_state.chunk_size + m_state.chunk_done[chunk];
        slot.end = chunk * m_state.chunk_size + m_state.chunk_length(chunk);
        request.range = std::to_string(slot.next) + "-" + std::to_string(slot.end - 1);
        if (!m_state.etag.empty())
            request.headers.push_back("If-Match: " + m_state.etag);
    }
    slot.taken = false;
    slot.xfer.prepare(request, slot);
    curl_multi_add_handle(m_multi.get(), slot.xfer.handle());
    slot.busy = true;
    ++m_busy;
}

size_t ranged_engine::next_chunk()
{
    while (!m_retry.empty()) {
        const size_t chunk = m_retry.front();
        m_retry.pop_front();
        if (!m_in_flight[chunk] && m_state.chunk_done[chunk] < m_state.chunk_length(chunk))
            return chunk;
    }
    for (; m_cursor < m_state.chunk_done.size(); ++m_cursor) {
        if (!m_in_flight[m_cursor] && m_state.chunk_done[m_cursor] < m_state.chunk_length(m_cursor))
            return m_cursor++;
    }
    return no_chunk;
}

void ranged_engine::fill_slots()
{
    if (!m_state.known)
        return;
    for (;;) {
        stream_slot* idle = nullptr;
        for (auto& slot : m_slots)
            if (!slot->busy) {
                idle = slot.get();
                break;
            }
        if (!idle && m_slots.size() >= static_cast<size_t>(m_options.streams))
            return;
        const size_t chunk = next_chunk();
        if (chunk == no_chunk)
            return;
        if (!idle) {
            m_slots.push_back(std::make_unique<stream_slot>(*this, m_transfer));
            idle = m_slots.back().get();
        }
        start(*idle, chunk);
    }
}

void ranged_engine::finish(stream_slot& slot, CURLcode code)
{
    curl_multi_remove_handle(m_multi.get(), slot.xfer.handle());
    slot.busy = false;
    --m_busy;
    const attempt_result result = slot.xfer.finish(code);
    if (m_outcome != outcome_t::running)
        return;
    const bool learning = m_learning;
    m_learning = false;
    if (learning && m_state.known && m_state.size == 0)
        return;  // the empty blob
    if (m_state.known)
        m_in_flight[slot.chunk] = false;
    if (result.succeeded() && slot.taken && slot.next == slot.end)
        return;
    if (result.succeeded() && !slot.taken) {
        stop(outcome_t::failed);  // a success that is not the range asked for
        return;
    }
    if (result.status == 412) {
        stop(outcome_t::changed);
        return;
    }
    const int attempts = m_state.known ? m_attempts[slot.chunk] : m_first_attempts;
    // A body cut short ends as a transport error; what arrived of it stays.
    const bool completed = result.transport_completed && !(result.succeeded() && slot.next < slot.end);
    if (!should_retry(completed, result.status, attempts)) {
        stop(outcome_t::failed);
        return;
    }
    if (!m_state.known) {
        start(slot, no_chunk);
        return;
    }
    m_retry.push_back(slot.chunk);
}

// Feeds the MD5 what lies in the file beyond the part already hashed, as far
// as the bytes run without a gap and at most `budget` bytes at a time, so
// that the transfers are served in between; the chunk at the front is hashed
// as it arrives, those ahead of it are read back when their turn comes.
// Returns false when the file cannot be read.
bool ranged_engine::hash_prefix(uint64_t budget)
{
    if (!m_md5)
        return true;
    while (m_hashed < m_state.size && budget > 0) {
        const size_t chunk = static_cast<size_t>(m_hashed / m_state.chunk_size);
        const uint64_t available = chunk * m_state.chunk_size + m_state.chunk_done[chunk];
        if (m_hashed >= available)
            return true;
        if (m_readback.empty())
            m_readback.resize(readback_size);
        const size_t want = static_cast<size_t>(std::min<uint64_t>({available - m_hashed, m_readback.size(), budget}));
        const ssize_t n = ::pread(m_fd, m_readback.data(), want, static_cast<off_t>(m_hashed));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_md5->update(m_readback.data(), static_cast<size_t>(n));
        m_hashed += static_cast<uint64_t>(n);
        budget -= static_cast<uint64_t>(n);
    }
    return true;
}

// Whether bytes wait to be hashed beyond the part already hashed.
bool ranged_engine::hash_pending() const
{
    if (!m_md5 || m_hashed >= m_state.size)
        return false;
    const size_t chunk = static_cast<size_t>(m_hashed / m_state.chunk_size);
    return m_hashed < chunk * m_state.chunk_size + m_state.chunk_done[chunk];
}

void ranged_engine::report(bool final_checkpoint)
{
    if (m_options.progress && m_state.known && m_done != m_reported) {
        m_options.progress(m_done, static_cast<int64_t>(m_state.size));
        m_reported = m_done;
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_options.checkpoint && m_state.known &&
        (final_checkpoint || now - m_last_checkpoint >= std::chrono::milliseconds(500))) {
        m_options.checkpoint(m_state);
        m_last_checkpoint = now;
    }
}

ranged_result_t ranged_engine::run()
{
    if (!m_multi)
        return ranged_result_t::failed;
    curl_multi_setopt(m_multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    bool cancelled = false;

    if (m_state.known) {
        track_chunks();
        report(false);  // how far an earlier run got
    } else {
        m_slots.push_back(std::make_unique<stream_slot>(*this, m_transfer));
        start(*m_slots.front(), no_chunk);
    }

    while (m_outcome == outcome_t::running) {
        if ((m_options.cancelled && m_options.cancelled()) || stop_requested()) {
            cancelled = true;
            break;
        }
        fill_slots();
        if (m_busy == 0)
            break;
        int running = 0;
        curl_multi_perform(m_multi.get(), &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            for (auto& slot : m_slots)
                if (slot->busy && slot->xfer.handle() == message->easy_handle) {
                    finish(*slot, message->data.result);
                    break;
                }
        }
        if (!hash_prefix(hash_step))
            stop(outcome_t::failed);
        report(false);
        if (m_outcome == outcome_t::running && running > 0)
            curl_multi_poll(m_multi.get(), nullptr, 0, hash_pending() ? 0 : poll_interval_ms, nullptr);
    }

    for (auto& slot : m_slots)
        if (slot->busy) {
            curl_multi_remove_handle(m_multi.get(), slot->xfer.handle());
            slot->busy = false;
        }
    m_busy = 0;
    report(true);
    if (m_error)
        std::rethrow_exception(m_error);
    if (cancelled)
        return ranged_result_t::cancelled;
    if (m_outcome == outcome_t::changed)
        return ranged_result_t::blob_changed;
    if (m_outcome == outcome_t::failed || !m_state.complete())
        return ranged_result_t::failed;
    if (m_md5) {
        if (!hash_prefix(UINT64_MAX) || m_hashed != m_state.size)
            return ranged_result_t::failed;
        if (m_md5->base64_final() != m_state.content_md5)
            return ranged_result_t::digest_mismatch;
    }
    return ranged_result_t::complete;
}

}  // namespace

std::optional<content_range_t> parse_content_range(const std::string& text)
{
    const std::string unit = "bytes ";
    const size_t slash = text.find('/');
    if (text.compare(0, unit.size(), unit) != 0 || slash == std::string::npos)
        return std::nullopt;
    content_range_t range;
    if (!parse_decimal(text, slash + 1, text.size(), range.total))
        return std::nullopt;
    if (text.compare(unit.size(), slash - unit.size(), "*") == 0)
        return range;
    const size_t dash = text.find('-', unit.size());
    if (dash == std::string::npos || dash > slash || !parse_decimal(text, unit.size(), dash, range.first) ||
        !parse_decimal(text, dash + 1, slash, range.last) || range.first > range.last || range.last >= range.total)
        return std::nullopt;
    range.satisfied = true;
    return range;
}

void download_state::plan(uint64_t blob_size, uint64_t chunk)
{
    known = true;
    size = blob_size;
    chunk_size = chunk;
    chunk_done.assign(static_cast<size_t>(chunk_count(blob_size, chunk)), 0);
}

uint64_t download_state::chunk_length(size_t index) const
{
    const uint64_t start = index * chunk_size;
    return std::min(chunk_size, size - start);
}

uint64_t download_state::bytes_done() const
{
    uint64_t done = 0;
    for (uint64_t bytes : chunk_done)
        done += bytes;
    return done;
}

bool download_state::complete() const
{
    return known && bytes_done() == size;
}

ranged_result_t download_ranges(const std::string& signed_url, const transfer_options& transfer, int fd,
                                download_state& state, const ranged_download_options& options)
{
    if (options.streams < 1 || options.chunk_size == 0)
        return ranged_result_t::failed;
    ranged_engine engine(signed_url, transfer, fd, state, options);
    return engine.run();
}
