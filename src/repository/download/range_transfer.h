#pragma once

// One ranged request of a download in flight: the range it asked for, the
// verdict on its answer, and where its next byte goes. Its body goes
// straight into the download's file.

#include "repository/download/chunk_schedule.h"
#include "repository/listing_page.h"
#include "repository/download/background_digest.h"
#include "repository/download/partial_download.h"
#include "repository/download/rate_limit.h"
#include "repository/request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What every range of one download shares.
struct download_context {
    partial_download& part;
    chunk_schedule& schedule;
    const listed_blob_t& listed;  // what the listing told; the answers must agree
    uint64_t chunk_size;  // what the first request asks for, and the largest chunk
    int streams;
    // Called once the size is known, before anything is written.
    std::function<void(uint64_t size)> before_writing;
    std::unique_ptr<background_digest> digest;
    std::string error;  // what before_writing threw
    // The cap on the rate over all ranges; none: no cap.
    rate_limit* rate = nullptr;
    // Every range asks caches on the way to fetch its bytes again from the
    // service (Cache-Control: no-cache): what they hold failed the MD5.
    // Without it, only a range's second and later attempts ask so.
    bool refresh = false;

    // Starts the digests once the state is known.
    void expect_digest();
};

class range_transfer final : public body_sink {
public:
    range_transfer(const repository_session& session, const transfer_options& options, download_context& context)
        : xfer(session, options), m_context(context)
    {
    }

    // Prepares the request for `range`; with `whole`, the first request asks
    // for the whole blob without a range.
    void start(const chunk_request_t& range, const std::string& url, bool whole);
    verdict_t accept(long status, const header_map& headers) override;
    bool write(const char* data, size_t size) override;
    // Under a rate cap, bytes the cap has no room for yet pause the transfer.
    bool hold(size_t size) override;
    // Resumes a transfer held back once the cap has room for its bytes;
    // else brings `next` forward to when it will. False when libcurl fails.
    bool resume_when_due(std::optional<rate_limit::clock::time_point>& next);

    transfer xfer;
    chunk_request_t asked;
    answer_verdict_t verdict = answer_verdict_t::drop;
    int write_error = 0;  // the errno of a write to the file that failed
    bool busy = false;
    size_t held = 0;  // bytes kept back by the rate cap; 0: not paused

private:
    verdict_t accept_first(long status, const header_map& headers);

    download_context& m_context;
    uint64_t m_next = 0;  // file offset of the next byte
    uint64_t m_end = 0;   // one past the last byte asked for
};

// Resumes the ranges the rate cap held back once it has room, the one at
// `first` looked at first (moved on by one each time: each gets its turn);
// `next`: when the first still held fits. False when libcurl fails.
bool resume_held(const std::vector<std::unique_ptr<range_transfer>>& ranges, size_t& first,
                 std::optional<rate_limit::clock::time_point>& next);
