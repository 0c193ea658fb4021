/*
 * Drives download_ranges against a local scripted HTTP server and checks the file, the outcome and
 * the requests made. blob_service serves a blob by range, logs the Range and If-Match of each
 * request, and lets a rule replace an answer with a fault. fetch puts a download_state into the
 * target file's partial_download, runs the download and copies the state back, so a test can start
 * from a record and see what became of it. Without a listing, the first answer teaches the size
 * and ETag before other chunks are asked for; with one, several chunks can be asked for at once.
 */
#include "repository/download/ranged_download.h"

#include "repository/download/blob_digest.h"
#include "repository/download/chunk_plan.h"
#include "support/checks.h"
#include "support/http_server.h"
#include "support/scoped.h"
#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// 64 KiB, or 65536 bytes. Where chunks are equal, chunk i starts at i * chunk and ends at (i + 1)
// * chunk - 1, so the third one is 131072-196607.
constexpr uint64_t chunk = 64 * 1024;

// A blob served with real range semantics, with faults injected by a rule
// that sees each request and may replace its answer.
class blob_service {
public:
    using rule_fn = std::function<std::optional<scripted_response>(const http_request&, int nth_for_range)>;

    explicit blob_service(served_blob blob, rule_fn rule = {})
        : m_blob(std::move(blob)), m_rule(std::move(rule)), m_server([this](const http_request& r) { return answer(r); })
    {
    }

    std::string url() const { return m_server.endpoint() + "/licensed-no-encrypt/b.zip?sv=1"; }
    // The Range and If-Match headers of every request, in arrival order.
    std::vector<std::pair<std::string, std::string>> asked() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }
    int most_at_once() const { return m_most; }
    void replace(served_blob blob)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blob = std::move(blob);
    }
    void slow_down(std::chrono::milliseconds pause) { m_pause = pause; }

private:
    // Runs on the server's threads, several at a time. The request is logged and the blob copied
    // under the lock; the pause, the rule and the serving come after it is released, so a slow or
    // waiting rule holds up no other request.
    scripted_response answer(const http_request& request)
    {
        const auto header = [&](const char* name) {
            auto found = request.headers.find(name);
            return found == request.headers.end() ? std::string() : found->second;
        };
        int nth = 0;
        served_blob blob;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asked.emplace_back(header("range"), header("if-match"));
            // The request was logged just above, so nth is 1 for the first request of a range. The
            // exact text is counted: a retry that starts further into a chunk is another range and
            // begins at 1 again.
            for (const auto& [range, if_match] : m_asked)
                nth += range == header("range") ? 1 : 0;
            blob = m_blob;
        }
        const int now = ++m_in_flight;
        int most = m_most;
        // Raises the maximum to now without losing a higher value set by another thread: a failed
        // exchange reloads most, and the loop ends once most is at least now.
        while (now > most && !m_most.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(m_pause.load());
        // The count goes down before the rule runs and the body is made, so most_at_once measures
        // requests that overlap in the pause; a test that uses it sets a pause first.
        --m_in_flight;
        if (m_rule)
            if (auto replaced = m_rule(request, nth))
                return *replaced;
        return serve_blob(blob, request);
    }

    mutable std::mutex m_mutex;
    served_blob m_blob;
    rule_fn m_rule;
    std::vector<std::pair<std::string, std::string>> m_asked;
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_most{0};
    std::atomic<std::chrono::milliseconds> m_pause{std::chrono::milliseconds(0)};
    scripted_server m_server;  // last: its threads call answer() until it goes
};

// The seed is the size, so two calls with the same size give the same bytes. Tests rely on this
// when they compare the file with a fresh blob_of(size) instead of keeping the served one.
served_blob blob_of(size_t size, bool with_md5 = true)
{
    served_blob blob;
    blob.data = random_bytes(size, static_cast<unsigned>(size));
    if (with_md5)
        blob.md5 = md5_base64(blob.data);
    return blob;
}

// The download's file, open for reading and writing.
class target_file {
public:
    // m_path is built from m_dir and m_part from m_path, so the three must stay declared in this
    // order. It also means that m_part is destroyed before the directory its file lies in.
    target_file() : m_path(m_dir.path() / "blob"), m_part(m_path) {}
    partial_download& part() { return m_part; }
    const fs::path& path() const { return m_path; }
    std::string content() const { return read_file(m_path); }
    void write(const std::string& data) const { write_file(m_path, data); }

private:
    scoped_temp_dir m_dir;
    fs::path m_path;
    partial_download m_part;
};

ranged_download_options options_for(int streams)
{
    ranged_download_options options;
    options.streams = streams;
    options.chunk_size = chunk;
    return options;
}

// Retries at once, unless a test is about the wait.
repository_settings quick_retries()
{
    repository_settings settings;
    settings.first_retry_wait = std::chrono::milliseconds(1);
    return settings;
}

// Downloads into `file`, carrying on from `state`, which follows the download.
ranged_result_t fetch(const blob_service& service, target_file& file, download_state& state,
                      const ranged_download_options& options, long stall_timeout_seconds = 5)
{
    repository_session session(quick_retries());
    transfer_options transfer;
    transfer.stall_timeout_seconds = stall_timeout_seconds;
    file.part().state() = state;
    const ranged_result_t result = download_ranges(session, transfer, service.url(), file.part(), options);
    // An exception out of download_ranges skips this line, and the caller's state then stays as it
    // was passed in.
    state = file.part().state();
    return result;
}

// Both ends are included, as in the HTTP header: range_of(0, chunk - 1) is bytes=0-65535, which is
// 65536 bytes.
std::string range_of(uint64_t first, uint64_t last)
{
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

TEST(RangedDownloadScripted, TheFileEqualsTheBlobAtEveryStreamCountAndSize)
{
    struct size_case {
        const char* what;
        size_t size;
        size_t requests;  // with every chunk fetched once
    };
    // The requests are the size divided by the chunk, rounded up: 10 * 65536 + 777 bytes take 11.
    // The empty blob still costs one, since without a listing its size is unknown until the
    // service has answered.
    const size_case sizes[] = {
        {"empty", 0, 1},
        {"one byte", 1, 1},
        {"one chunk", chunk, 1},
        {"one chunk and one byte", chunk + 1, 2},
        {"ten chunks and a bit", 10 * chunk + 777, 11},
    };
    for (int streams : {1, 2, 8}) {
        for (const auto& c : sizes) {
            for (bool with_md5 : {true, false}) {
                const std::string what = std::string(c.what) + ", " + std::to_string(streams) + " streams" +
                                         (with_md5 ? ", with MD5" : "");
                blob_service service(blob_of(c.size, with_md5));
                target_file file;
                download_state state;
                std::vector<uint64_t> progress;
                auto options = options_for(streams);
                // The total must be right from the first call on, and the last call has to report
                // the full size, which is checked after the download.
                options.progress = [&](uint64_t received, int64_t total) {
                    EXPECT_EQ(total, static_cast<int64_t>(c.size)) << what;
                    progress.push_back(received);
                };
                ASSERT_EQ(fetch(service, file, state, options), ranged_result_t::complete) << what;
                EXPECT_TRUE(file.content() == blob_of(c.size).data) << what;
                EXPECT_EQ(state.size, c.size) << what;
                if (c.size > 0) {
                    EXPECT_EQ(state.etag, "\"0x8DCVELKIN0001\"") << what;
                }
                const auto asked = service.asked();
                ASSERT_EQ(asked.size(), c.requests) << what;
                // The first request asks for a full chunk even of a one-byte blob and carries no
                // If-Match, as no ETag is known yet. The later ones are tied to the ETag the first
                // answer gave, so that bytes of a blob replaced midway are not mixed in.
                EXPECT_EQ(asked[0], std::make_pair(range_of(0, chunk - 1), std::string())) << what;
                for (size_t i = 1; i < asked.size(); ++i)
                    EXPECT_EQ(asked[i].second, "\"0x8DCVELKIN0001\"") << what << ": request " << i;
                if (c.size > 0) {
                    ASSERT_FALSE(progress.empty()) << what;
                    EXPECT_EQ(progress.back(), c.size) << what;
                }
            }
        }
    }
}

TEST(RangedDownloadScripted, FetchesSeveralRangesAtOnce)
{
    blob_service service(blob_of(16 * chunk));
    // Without the pause, local requests could end before the next ones begin and hardly overlap.
    // Fifteen chunks are left after the first answer, enough to keep eight streams busy; the lower
    // bound of four leaves room for a slow machine.
    service.slow_down(std::chrono::milliseconds(50));
    target_file file;
    download_state state;
    ASSERT_EQ(fetch(service, file, state, options_for(8)), ranged_result_t::complete);
    EXPECT_GE(service.most_at_once(), 4);
    EXPECT_LE(service.most_at_once(), 8);
    EXPECT_TRUE(file.content() == blob_of(16 * chunk).data);
}

TEST(RangedDownloadScripted, ARangeCutMidwayContinuesFromItsLastByte)
{
    const size_t size = 4 * chunk;
    blob_service service(blob_of(size), [&](const http_request& request, int nth) -> std::optional<scripted_response> {
        // Half of the third chunk is 32768 bytes, so the continuation asks for 163840-196607. That
        // is another range text, so this condition lets it through to the normal answer.
        if (request.headers.at("range") != range_of(2 * chunk, 3 * chunk - 1) || nth > 1)
            return std::nullopt;
        served_blob blob = blob_of(size);
        scripted_response cut = serve_blob(blob, request);
        cut.action = scripted_response::action_t::break_midway;  // half the body, then the connection closes
        return cut;
    });
    target_file file;
    download_state state;
    ASSERT_EQ(fetch(service, file, state, options_for(2)), ranged_result_t::complete);
    EXPECT_TRUE(file.content() == blob_of(size).data);
    const auto asked = service.asked();
    // Four chunks and one continuation. A download that threw the first half away would ask for
    // the same range again and fail the search below, not this count.
    ASSERT_EQ(asked.size(), 5u);
    // The second attempt starts where the first one's bytes ended.
    EXPECT_NE(std::find_if(asked.begin(), asked.end(),
                           [&](const auto& a) { return a.first == range_of(2 * chunk + chunk / 2, 3 * chunk - 1); }),
              asked.end());
}

TEST(RangedDownloadScripted, EveryRetryOfARangeAsksCachesOnTheWayToFetchItAnew)
{
    // A cache in between may hold the very bytes that failed (a slice cut
    // short on its disk): a range asked again carries Cache-Control:
    // no-cache, whatever ended its first attempt; first attempts do not.
    const size_t size = 4 * chunk;
    using action_t = scripted_response::action_t;
    struct retry_case {
        const char* what;
        int status;
        action_t action;
    };
    const retry_case cases[] = {
        {"cut off midway", 206, action_t::break_midway},
        {"stalled after half its body", 206, action_t::stall},
        {"answered 503", 503, action_t::complete},
    };
    // A retry may begin anywhere in the third chunk but keeps its end, so requests are told apart
    // by how the range ends: after a cut it is 163840-196607, after a 503 the full 131072-196607.
    const std::string third_end = "-" + std::to_string(3 * chunk - 1);
    for (const auto& c : cases) {
        std::mutex mutex;
        std::vector<bool> third, others;  // whether each request asked caches to refetch
        const served_blob blob = blob_of(size);
        blob_service service(blob, [&](const http_request& request, int) -> std::optional<scripted_response> {
            const std::string& range = request.headers.at("range");
            const bool is_third = range.size() > third_end.size() &&
                                  range.compare(range.size() - third_end.size(), third_end.size(), third_end) == 0;
            const auto control = request.headers.find("cache-control");
            const bool refetch = control != request.headers.end() && control->second == "no-cache";
            std::lock_guard<std::mutex> lock(mutex);
            (is_third ? third : others).push_back(refetch);
            // The request has been recorded already, so a size of 1 means the first attempt, the
            // one to spoil.
            if (!is_third || third.size() > 1)
                return std::nullopt;
            scripted_response fault = c.status == 503 ? respond(503) : serve_blob(blob, request);
            fault.action = c.action;
            return fault;
        });
        target_file file;
        download_state state;
        // The stall timeout of 1 second is what ends the stalled attempt; without one that case
        // would wait for the rest of a body that is not coming.
        ASSERT_EQ(fetch(service, file, state, options_for(2), 1), ranged_result_t::complete) << c.what;
        EXPECT_TRUE(file.content() == blob.data) << c.what;
        std::lock_guard<std::mutex> lock(mutex);
        // The third chunk took one plain attempt and one that asks for a refetch. The other three
        // chunks were asked for once each, without the header.
        EXPECT_EQ(third, (std::vector<bool>{false, true})) << c.what;
        EXPECT_EQ(others, std::vector<bool>(size / chunk - 1, false)) << c.what;
    }
}

TEST(RangedDownloadScripted, BadAnswersFailTheDownload)
{
    const size_t size = 6 * chunk;
    struct fault_case {
        const char* what;
        std::function<std::optional<scripted_response>(const http_request&, const served_blob&)> fault;
        ranged_result_t result;
        int tries_of_third;  // requests for the third chunk
    };
    const std::string third_chunk = range_of(2 * chunk, 3 * chunk - 1);
    const auto on_third_chunk = [&](const http_request& request) { return request.headers.at("range") == third_chunk; };
    // There are two ways to end: blob_changed when the answer shows another blob (a 412 or another
    // total), and failed when the answer cannot be used. Of the faults on the third chunk, the 503
    // alone is tried again.
    const fault_case cases[] = {
        {"the blob replaced midway (412)",
         [&](const http_request& request, const served_blob&) -> std::optional<scripted_response> {
             if (!on_third_chunk(request))
                 return std::nullopt;
             return respond(412, "<Error><Code>ConditionNotMet</Code></Error>");
         },
         ranged_result_t::blob_changed, 1},
        {"a Content-Range other than asked",
         [&](const http_request& request, const served_blob& blob) -> std::optional<scripted_response> {
             if (!on_third_chunk(request))
                 return std::nullopt;
             auto shifted = serve_blob(blob, request);
             // The body stays right and only the header moves, to 131073-196608. The total of
             // 393216 is unchanged, which makes this a failure and not a changed blob.
             for (auto& [name, value] : shifted.headers)
                 if (name == "Content-Range")
                     value = "bytes " + std::to_string(2 * chunk + 1) + "-" + std::to_string(3 * chunk) + "/" + std::to_string(size);
             return shifted;
         },
         ranged_result_t::failed, 1},
        {"a 200 with the whole blob for a range",
         [&](const http_request& request, const served_blob& blob) -> std::optional<scripted_response> {
             if (!on_third_chunk(request))
                 return std::nullopt;
             return respond(200, blob.data);
         },
         ranged_result_t::failed, 1},
        {"another size than the first answer gave",
         [&](const http_request& request, const served_blob& blob) -> std::optional<scripted_response> {
             if (!on_third_chunk(request))
                 return std::nullopt;
             // Four more bytes make the total 393220 while the ETag stays the same, so the size
             // alone has to give the change away.
             served_blob longer = blob;
             longer.data += "more";
             return serve_blob(longer, request);
         },
         ranged_result_t::blob_changed, 1},
        {"one chunk answered 503 four times",
         [&](const http_request& request, const served_blob&) -> std::optional<scripted_response> {
             if (!on_third_chunk(request))
                 return std::nullopt;
             // One attempt and three retries, then the download gives up, which makes the four
             // requests expected.
             return respond(503);
         },
         ranged_result_t::failed, 4},
        {"a size beyond what a download may have",
         [&](const http_request& request, const served_blob& blob) -> std::optional<scripted_response> {
             // The fault is in the first answer, from which the plan is made, so the download ends
             // before the third chunk is asked for at all.
             if (request.headers.at("range") != range_of(0, chunk - 1))
                 return std::nullopt;
             auto huge = serve_blob(blob, request);
             for (auto& [name, value] : huge.headers)
                 if (name == "Content-Range")
                     value = "bytes 0-" + std::to_string(chunk - 1) + "/18446744073709551615";
             return huge;
         },
         ranged_result_t::failed, 0},
        {"one chunk answered 404",
         [&](const http_request& request, const served_blob&) -> std::optional<scripted_response> {
             if (!on_third_chunk(request))
                 return std::nullopt;
             return respond(404);
         },
         ranged_result_t::failed, 1},
    };
    for (const auto& c : cases) {
        const served_blob blob = blob_of(size);
        blob_service service(blob, [&](const http_request& request, int) { return c.fault(request, blob); });
        target_file file;
        download_state state;
        EXPECT_EQ(fetch(service, file, state, options_for(2)), c.result) << c.what;
        const auto asked = service.asked();
        EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == third_chunk; }),
                  c.tries_of_third)
            << c.what;
        // No chunk is asked for more than once beside the failing one.
        EXPECT_LE(asked.size(), size / chunk - 1 + static_cast<size_t>(c.tries_of_third)) << c.what;
    }
}

TEST(RangedDownloadScripted, ADigestMismatchIsReported)
{
    served_blob blob = blob_of(3 * chunk);
    // The bytes arrive just as served and with the right length, so nothing but the MD5 comparison
    // at the end can notice.
    blob.md5 = md5_base64("another blob");
    for (int streams : {1, 3}) {
        blob_service service(blob);
        target_file file;
        download_state state;
        EXPECT_EQ(fetch(service, file, state, options_for(streams)), ranged_result_t::digest_mismatch) << streams;
    }
}

TEST(RangedDownloadScripted, TheFirstRequestIsRetriedAndAMissingBlobIsNot)
{
    struct first_case {
        const char* what;
        std::vector<int> statuses;  // of the first attempts at the first chunk
        ranged_result_t result;
        size_t requests;
    };
    // A range gets four attempts. Three 503s leave the fourth to succeed, and the second chunk
    // brings the count to 3 + 1 + 1 = 5; a fourth 503 uses the attempts up. A 404 or 403 is final
    // at once.
    const first_case cases[] = {
        {"503 three times", {503, 503, 503}, ranged_result_t::complete, 5},
        {"503 four times", {503, 503, 503, 503}, ranged_result_t::failed, 4},
        {"404", {404}, ranged_result_t::failed, 1},
        {"403", {403}, ranged_result_t::failed, 1},
    };
    for (const auto& c : cases) {
        blob_service service(blob_of(2 * chunk), [&](const http_request& request, int nth) -> std::optional<scripted_response> {
            // nth starts at 1, so attempt nth takes the status at nth - 1, and attempts beyond the
            // list get the normal answer.
            if (request.headers.at("range") == range_of(0, chunk - 1) && nth <= static_cast<int>(c.statuses.size()))
                return respond(c.statuses[static_cast<size_t>(nth - 1)]);
            return std::nullopt;
        });
        target_file file;
        download_state state;
        EXPECT_EQ(fetch(service, file, state, options_for(4)), c.result) << c.what;
        EXPECT_EQ(service.asked().size(), c.requests) << c.what;
    }
}

TEST(RangedDownloadScripted, ResumesWithOnlyTheMissingBytes)
{
    const size_t size = 5 * chunk + 100;
    const served_blob blob = blob_of(size);
    blob_service service(blob);
    target_file file;
    // What an earlier run left: chunks 0 and 3 whole, chunk 1 half, nothing else.
    std::string earlier(size, '\0');
    // The record has to agree with the file: size and chunk length fix where each chunk lies, and
    // chunk_done counts the bytes present from each chunk's start. After five whole chunks come
    // 100 more bytes, so six entries are needed.
    download_state state;
    state.plan(size, chunk);
    state.etag = blob.etag;
    state.content_md5 = blob.md5;
    state.chunk_done = {chunk, chunk / 2, 0, chunk, 0, 0};
    // Copies in just the bytes the record counts and leaves zeros elsewhere, so a gap taken for
    // finished would show up in the content and in the MD5.
    for (size_t i = 0; i < state.chunk_done.size(); ++i)
        earlier.replace(i * chunk, state.chunk_done[i], blob.data.substr(i * chunk, state.chunk_done[i]));
    file.write(earlier);

    ASSERT_EQ(fetch(service, file, state, options_for(4)), ranged_result_t::complete);
    EXPECT_TRUE(file.content() == blob.data);
    auto asked = service.asked();
    // Four streams give no fixed arrival order, so both lists are sorted before they are compared.
    // Chunks 0 and 3 are absent from the expected list, and chunk 1 is asked for from its middle,
    // byte 98304.
    std::sort(asked.begin(), asked.end());
    std::vector<std::pair<std::string, std::string>> expected = {
        {range_of(chunk + chunk / 2, 2 * chunk - 1), blob.etag},
        {range_of(2 * chunk, 3 * chunk - 1), blob.etag},
        {range_of(4 * chunk, 5 * chunk - 1), blob.etag},
        {range_of(5 * chunk, size - 1), blob.etag},
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);

    // The same record against a blob replaced since: reported, not mixed.
    served_blob replaced = blob_of(size + 1);
    replaced.etag = "\"0x8DCVELKIN0002\"";
    service.replace(replaced);
    // The download above left the state complete. Clearing all but chunk 0 gives the next one
    // ranges to ask for, still under the old ETag.
    state.chunk_done = {chunk, 0, 0, 0, 0, 0};
    EXPECT_EQ(fetch(service, file, state, options_for(4)), ranged_result_t::blob_changed);
}

TEST(RangedDownloadScripted, StopsWhenCancelledAndReportsHowFarEachChunkGot)
{
    const size_t size = 40 * chunk;
    blob_service service(blob_of(size));
    service.slow_down(std::chrono::milliseconds(30));
    scoped_temp_dir folder;
    repository_session session(quick_retries());
    transfer_options transfer;
    std::string content;
    download_state state;
    {
        // A download kept for a later run: its record is the final word.
        partial_download kept(folder.path(), "b.zip");
        auto options = options_for(4);
        // Asks to stop once 8 of the 40 chunks have arrived. Before there is a plan the counts
        // mean nothing, hence the check of known. Other streams may bring some more before the
        // stop takes effect, so the test compares with the full size and not with 8 chunks.
        options.cancelled = [&] { return kept.state().known && kept.state().bytes_done() >= 8 * chunk; };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(download_ranges(session, transfer, service.url(), kept, options), ranged_result_t::cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // only a hang takes that long
        // Copied before the scope ends the download, so that the record found on disk afterwards
        // can be held against it.
        state = kept.state();
        EXPECT_LT(state.bytes_done(), size);
        content = read_file(kept.part_path());
    }
    std::optional<download_state> saved;
    // The record is found by its extension, so the test does not depend on how partial_download
    // names its files.
    for (const auto& entry : fs::directory_iterator(folder.path()))
        if (entry.path().extension() == ".state")
            saved = parse_partial_record(read_file(entry.path()), "b.zip");
    ASSERT_TRUE(saved.has_value());
    // Equal counts mean that a later run carries on where this one stopped. A record that claimed
    // more than the file holds would leave gaps unfetched, which the loop below checks chunk by
    // chunk.
    EXPECT_EQ(saved->chunk_done, state.chunk_done);
    // Every byte the state counts is in the file.
    for (size_t i = 0; i < state.chunk_done.size(); ++i)
        EXPECT_TRUE(content.substr(i * chunk, state.chunk_done[i]) == blob_of(size).data.substr(i * chunk, state.chunk_done[i]))
            << "chunk " << i;
}

TEST(RangedDownloadScripted, WhatBeforeWritingThrowsEndsTheDownloadUnchanged)
{
    blob_service service(blob_of(3 * chunk));
    target_file file;
    download_state state;
    auto options = options_for(2);
    // Called once the first answer has told the size, 196608 bytes, and before a byte is written.
    // The exception has to come out of download_ranges with its message intact and stop the work
    // there: an empty file and one request.
    options.before_writing = [](uint64_t size) {
        throw std::runtime_error("no room for " + std::to_string(size));
    };
    EXPECT_EQ(failure_of([&] { fetch(service, file, state, options); }), "no room for " + std::to_string(3 * chunk));
    EXPECT_FALSE(state.known);
    EXPECT_EQ(file.content(), "");
    EXPECT_EQ(service.asked().size(), 1u);
}

TEST(RangedDownloadScripted, AFullDiskFailsAtOnce)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    blob_service service(blob_of(8 * chunk));
    // A write to /dev/full fails as on a disk with no space left, however small it is. The path is
    // given directly, as in target_file, so that the writes go to the device itself.
    partial_download full(fs::path("/dev/full"));
    repository_session session(quick_retries());
    transfer_options transfer;
    EXPECT_EQ(download_ranges(session, transfer, service.url(), full, options_for(4)), ranged_result_t::failed);
    // At most five of the eight chunks are asked for: the first, and one for each of the four
    // streams. A download that went on past the failed write would ask for all eight.
    EXPECT_LE(service.asked().size(), 5u);
}

TEST(RangedDownloadScripted, AThrottledChunkWaitsAsAskedWhileTheOthersGoOn)
{
    const size_t size = 6 * chunk;
    const std::string third_chunk = range_of(2 * chunk, 3 * chunk - 1);
    std::vector<std::chrono::steady_clock::time_point> third_asked;
    std::mutex mutex;
    blob_service service(blob_of(size), [&](const http_request& request, int nth) -> std::optional<scripted_response> {
        if (request.headers.at("range") != third_chunk)
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        third_asked.push_back(std::chrono::steady_clock::now());
        // The first retry wait is set to 1 ms, so a gap of nearly a second has to come from
        // Retry-After. The 503 brought no bytes of the blob, so the retry asks for the same range
        // and arrives with nth at 2.
        return nth == 1 ? std::optional<scripted_response>(respond(503, "", {{"Retry-After", "1"}})) : std::nullopt;
    });
    target_file file;
    download_state state;
    ASSERT_EQ(fetch(service, file, state, options_for(2)), ranged_result_t::complete);
    EXPECT_TRUE(file.content() == blob_of(size).data);
    ASSERT_EQ(third_asked.size(), 2u);
    EXPECT_GE(third_asked[1] - third_asked[0], std::chrono::milliseconds(950));
    // The other chunks did not wait for it: each was asked once.
    EXPECT_EQ(service.asked().size(), size / chunk + 1);
}

TEST(RangedDownloadScripted, ACompleteRecordIsTrustedOnlyOnceTheServiceConfirmsIt)
{
    const size_t size = 3 * chunk + 5;
    const served_blob blob = blob_of(size);
    // Three whole chunks and one of 5 bytes, 196613 in all, with nothing missing. A download that
    // fetched only missing bytes would send no request here and could not notice that the blob has
    // been replaced.
    download_state complete;
    complete.plan(size, chunk);
    complete.etag = blob.etag;
    complete.content_md5 = blob.md5;
    complete.chunk_done = {chunk, chunk, chunk, 5};

    {
        blob_service service(blob);
        target_file file;
        file.write(blob.data);
        download_state state = complete;
        ASSERT_EQ(fetch(service, file, state, options_for(4)), ranged_result_t::complete);
        // One request, for the last byte, on the recorded ETag.
        EXPECT_EQ(service.asked(), (std::vector<std::pair<std::string, std::string>>{{range_of(size - 1, size - 1), blob.etag}}));
        EXPECT_TRUE(file.content() == blob.data);
    }
    {
        served_blob replaced = blob_of(size);
        // The size is the same and one bit differs, so neither range nor total gives the change
        // away; the new ETag has to. A single request is enough to find out.
        replaced.data[0] ^= 1;
        replaced.etag = "\"0x8DCVELKIN0002\"";
        blob_service service(replaced);
        target_file file;
        file.write(blob.data);
        download_state state = complete;
        EXPECT_EQ(fetch(service, file, state, options_for(4)), ranged_result_t::blob_changed);
        EXPECT_EQ(service.asked().size(), 1u);
    }
}

TEST(RangedDownloadScripted, AMidSizeBlobIsCutSoThatEveryStreamHasAChunk)
{
    constexpr size_t mib = size_t{1} << 20;
    const size_t size = 7 * mib;  // the first 4 MiB, then 3 MiB over the other three streams
    blob_service service(blob_of(size));
    target_file file;
    download_state state;
    ranged_download_options options;
    // With chunks of 4 MiB throughout, the last 3 MiB would be one chunk, and two of the other
    // three streams would have nothing to do. The rest is cut into chunks of 1 MiB instead, one
    // for each.
    options.streams = 4;
    options.chunk_size = 4 * mib;
    ASSERT_EQ(fetch(service, file, state, options), ranged_result_t::complete);
    EXPECT_TRUE(file.content() == blob_of(size).data);
    auto asked = service.asked();
    std::vector<std::string> ranges;
    for (const auto& [range, if_match] : asked)
        ranges.push_back(range);
    // The first request goes out alone and keeps its place, while the others race and are sorted.
    // Their offsets have seven digits each, so text order is also byte order.
    std::sort(ranges.begin() + 1, ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{range_of(0, 4 * mib - 1), range_of(4 * mib, 5 * mib - 1),
                                                range_of(5 * mib, 6 * mib - 1), range_of(6 * mib, 7 * mib - 1)}));
    // The chunks of one plan can differ in length, so a chunk's place has to come from the state
    // and not from its index times the chunk size asked for.
    EXPECT_EQ(state.chunk_length(0), 4 * mib);
    EXPECT_EQ(state.chunk_length(1), mib);
}

namespace {

// What the listing tells of `blob`.
listed_blob_t listing_of(const served_blob& blob)
{
    // All three fields have a use: the size makes the plan, the ETag goes out as If-Match, and the
    // MD5 is what the finished bytes are checked against.
    return {blob.data.size(), blob.etag, blob.md5};
}

ranged_download_options listed_options(const served_blob& blob, int streams)
{
    auto options = options_for(streams);
    options.listed = listing_of(blob);
    return options;
}

}  // namespace

TEST(RangedDownloadScripted, WithTheListingEveryStreamStartsBeforeTheFirstAnswer)
{
    const served_blob blob = blob_of(6 * chunk + 100);  // seven chunks of 64 KiB at most
    for (const int streams : {4, 16}) {
        // Streams beyond the number of chunks have nothing to ask for, so 16 streams still put
        // just 7 requests on the way at once.
        const int expected = std::min(streams, 7);
        std::atomic<int> arrived{0};
        std::atomic<int> first_answer_saw{-1};
        blob_service service(blob, [&](const http_request&, int) -> std::optional<scripted_response> {
            ++arrived;
            // No answer goes until every stream's request is in (or a few seconds passed).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // A download that waited for its first answer before it started the other streams
            // would leave arrived at 1 until the deadline; the check after the download then
            // fails, and the test does not hang.
            while (arrived < expected && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            int none = -1;
            // The exchange succeeds just for the call that still finds -1, so the value kept is
            // the count seen when the first answer was let go.
            first_answer_saw.compare_exchange_strong(none, arrived.load());
            return std::nullopt;
        });
        target_file file;
        download_state state;
        uint64_t first_total = 0;
        auto options = listed_options(blob, streams);
        options.progress = [&](uint64_t, int64_t total) {
            if (first_total == 0)
                first_total = static_cast<uint64_t>(total);
        };
        ASSERT_EQ(fetch(service, file, state, options), ranged_result_t::complete) << streams;
        EXPECT_TRUE(file.content() == blob.data) << streams;
        EXPECT_EQ(first_answer_saw.load(), expected) << streams << " streams";
        EXPECT_EQ(first_total, blob.data.size()) << streams << ": the meter's total from the start";
        const auto asked = service.asked();
        ASSERT_EQ(asked.size(), 7u) << streams;
        // Every request, the first chunk's included, on the listed ETag (the
        // order they go in is the schedule's, tested there; connections race).
        for (const auto& [range, if_match] : asked)
            EXPECT_EQ(if_match, blob.etag) << streams << ": " << range;
    }
}

TEST(RangedDownloadScripted, StaggeredChunksAreCarriedOnFromTheirRecord)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    const served_blob blob = blob_of(12 * mib + 100);
    auto options = listed_options(blob, 4);
    options.chunk_size = 2 * mib;
    // A first run planned the steps from the listing, got chunks 0 and 2
    // whole and half of chunk 5, and kept its record.
    const std::vector<uint64_t> lengths = staggered_lengths(blob.data.size(), 4, 2 * mib);
    ASSERT_EQ(lengths.size(), 11u);  // 4 steps up, 3 of the last one's length, 4 down
    // Planned with the same four streams and 2 MiB as the options of the download below. These
    // chunks differ in length, so the fill and the expected ranges use chunk_start and lengths
    // instead of multiples of a chunk.
    download_state earlier = *plan_from_listing(options.listed, 4, 2 * mib);
    ASSERT_EQ(earlier.chunk_done.size(), lengths.size());
    earlier.chunk_done[0] = lengths[0];
    earlier.chunk_done[2] = lengths[2];
    earlier.chunk_done[5] = lengths[5] / 2;
    std::string bytes(blob.data.size(), '\0');
    for (size_t i = 0; i < lengths.size(); ++i)
        bytes.replace(earlier.chunk_start(i), earlier.chunk_done[i], blob.data.substr(earlier.chunk_start(i), earlier.chunk_done[i]));
    // The state goes through its text form and back, so the varying chunk lengths have to survive
    // being written to a record. If they did not, the ranges asked for would start in the wrong
    // places.
    auto state = parse_partial_record(format_partial_record("p.zip", earlier), "p.zip");
    ASSERT_TRUE(state.has_value());

    blob_service service(blob);
    target_file file;
    file.write(bytes);
    ASSERT_EQ(fetch(service, file, *state, options), ranged_result_t::complete);
    EXPECT_TRUE(file.content() == blob.data);
    std::vector<std::string> asked, expected;
    for (const auto& [range, if_match] : service.asked())
        asked.push_back(range);
    // Nine ranges are expected: chunks 0 and 2 are whole and left out, chunk 5 is asked for from
    // its middle, and the other eight from their start.
    for (size_t i = 0; i < lengths.size(); ++i)
        if (earlier.chunk_done[i] < lengths[i])
            expected.push_back(range_of(earlier.chunk_start(i) + earlier.chunk_done[i],
                                        earlier.chunk_start(i) + lengths[i] - 1));
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
}

TEST(RangedDownloadScripted, ABlobThatIsNotTheListedOneFailsAsChanged)
{
    const served_blob blob = blob_of(5 * chunk);
    struct listing_case {
        const char* what;
        listed_blob_t listed;
        ranged_result_t result;
    };
    // The longer and the shorter listing carry the right ETag, so If-Match passes and the size in
    // the answers has to show the difference. A single byte counts: 327679 listed against 327680
    // served.
    const listing_case cases[] = {
        {"another ETag listed: 412", {blob.data.size(), "\"0x8DCVELKIN0000\"", blob.md5}, ranged_result_t::blob_changed},
        {"a longer size listed", {blob.data.size() + chunk, blob.etag, blob.md5}, ranged_result_t::blob_changed},
        {"a shorter size listed", {blob.data.size() - 1, blob.etag, blob.md5}, ranged_result_t::blob_changed},
        {"the listed blob", listing_of(blob), ranged_result_t::complete},
    };
    for (const auto& c : cases) {
        blob_service service(blob);
        target_file file;
        download_state state;
        auto options = options_for(4);
        options.listed = c.listed;
        uint64_t room_asked = 0;
        options.before_writing = [&](uint64_t size) { room_asked = size; };
        EXPECT_EQ(fetch(service, file, state, options), c.result) << c.what;
        // This holds for the failing cases too: room is asked for by the listed size, even where
        // the service turns out to have another.
        EXPECT_EQ(room_asked, *c.listed.size) << c.what << ": checked before any request";
        for (const auto& [range, if_match] : service.asked())
            EXPECT_EQ(if_match, c.listed.etag) << c.what << ": " << range;
    }
}

TEST(RangedDownloadScripted, AnEmptyListedBlobCostsNoRequest)
{
    for (const bool with_md5 : {true, false}) {
        served_blob blob = blob_of(0, with_md5);
        blob_service service(blob);
        target_file file;
        download_state state;
        std::string digest;
        auto options = listed_options(blob, 4);
        // With nothing to fetch, the callback still has to run. It gets the digest of no bytes at
        // all, the same whether or not an MD5 is listed.
        options.verified = [&](const std::string& hex) { digest = hex; };
        EXPECT_EQ(fetch(service, file, state, options), ranged_result_t::complete) << with_md5;
        EXPECT_EQ(file.content(), "") << with_md5;
        EXPECT_TRUE(service.asked().empty()) << with_md5;
        EXPECT_EQ(digest, "99aa06d3014798d86001c324468d497f") << with_md5;
    }
    // A listed MD5 that is not that of nothing fails like any other.
    served_blob spoilt = blob_of(0);
    spoilt.md5 = md5_base64("something");
    blob_service service(spoilt);
    target_file file;
    download_state state;
    EXPECT_EQ(fetch(service, file, state, listed_options(spoilt, 4)), ranged_result_t::digest_mismatch);
}

TEST(RangedDownloadScripted, TheXxh3OfEveryCompletedDownloadIsTheFiles)
{
    const size_t size = 7 * chunk + 333;
    struct digest_case {
        const char* what;
        bool with_md5;
        bool listed;
        bool resumed;
        int streams;
    };
    const digest_case cases[] = {
        {"fresh, listed", true, true, false, 4},
        {"fresh, not listed", true, false, false, 4},
        {"no stored MD5", false, true, false, 4},
        {"no stored MD5, not listed", false, false, false, 3},
        {"resumed", true, true, true, 4},
        {"resumed without a stored MD5", false, false, true, 2},
        {"one stream", true, true, false, 1},
    };
    for (const auto& c : cases) {
        const served_blob blob = blob_of(size, c.with_md5);
        blob_service service(blob);
        target_file file;
        download_state state;
        if (c.resumed) {
            // An earlier run brought chunk 0, half of chunk 2 and the last chunk.
            state.plan(size, chunk);
            state.etag = blob.etag;
            state.content_md5 = blob.md5;
            // Of eight chunks two are whole, which leaves six requests, the one for chunk 2
            // starting at its middle. The last chunk is there while earlier ones are missing, so
            // the digest has to take in bytes from the file as well as from the network, in file
            // order.
            state.chunk_done = {chunk, 0, chunk / 2, 0, 0, 0, 0, 333};
            std::string earlier(size, '\0');
            for (size_t i = 0; i < state.chunk_done.size(); ++i)
                earlier.replace(i * chunk, state.chunk_done[i], blob.data, i * chunk, state.chunk_done[i]);
            file.write(earlier);
        }
        auto options = c.listed ? listed_options(blob, c.streams) : options_for(c.streams);
        options.whole = c.streams == 1;
        // A list and not a single string, so that a second call, or none, fails the comparison.
        // The value it is held against is computed anew from the finished file.
        std::vector<std::string> verified;
        options.verified = [&](const std::string& hex) { verified.push_back(hex); };
        ASSERT_EQ(fetch(service, file, state, options), ranged_result_t::complete) << c.what;
        ASSERT_TRUE(file.content() == blob.data) << c.what;
        EXPECT_EQ(verified, std::vector<std::string>{file_xxh3_hex(file.path())}) << c.what;
        if (c.resumed) {
            EXPECT_EQ(service.asked().size(), 6u) << c.what << ": only the missing bytes";
        }
    }
    // Bytes that do not give the stored MD5: no digest handed back.
    served_blob spoilt = blob_of(size);
    spoilt.md5 = md5_base64("another blob");
    blob_service service(spoilt);
    target_file file;
    download_state state;
    auto options = listed_options(spoilt, 4);
    bool verified = false;
    // The callback stands for bytes that passed the check. On a mismatch it must not run, or a
    // caller would take the digest for that of the right content.
    options.verified = [&](const std::string&) { verified = true; };
    EXPECT_EQ(fetch(service, file, state, options), ranged_result_t::digest_mismatch);
    EXPECT_FALSE(verified);
}

// A name that does not resolve ends the download at the first range: the
// resolver tried its attempts already, and no other range asks again.
TEST(RangedDownloadScripted, ANameThatDoesNotResolveEndsTheDownloadAfterOneLookup)
{
    const served_blob blob = blob_of(6 * chunk + 100);
    target_file file;
    repository_session session(quick_retries());
    // The map is empty, so the name has no answer. With a listing and 16 streams all seven chunks
    // could start at once, and a lookup for each would make the count 7 instead of 1.
    std::map<std::string, lookup_result> answers;
    int lookups = 0;
    session.use_resolver(std::make_unique<scripted_resolver>(answers, lookups));
    session.start_operation(operation_t::download);
    EXPECT_EQ(download_ranges(session, transfer_options{}, "https://blob.test/licensed-no-encrypt/b.zip?sv=1",
                              file.part(), listed_options(blob, 16)),
              ranged_result_t::failed);
    EXPECT_EQ(lookups, 1);
    // download_ranges returns a plain failed; the reason stays with the session, which names the
    // kind of transport failure and the host alone, without scheme or path.
    EXPECT_EQ(session.failure().transport, transport_failure_t::name_not_resolved);
    EXPECT_EQ(session.failure().unresolved_name, "blob.test");
}
