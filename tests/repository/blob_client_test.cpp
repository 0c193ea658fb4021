/*
 * Runs blob_client against a scripted HTTP server and checks the outcome, the bytes written and
 * the number of requests. client_for builds a client over its own session, with the account
 * pointed at the server's endpoint. The server gives a script's answers in order and repeats the
 * last one, so a script of one lasting failure shows how many attempts are made: four, the first
 * and three retries. A good answer placed behind a failure shows whether a retry was made at all.
 */
#include "repository/blob_client.h"

#include "support/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

// Retries at once: these tests count attempts, not waits.
repository_settings quick_retries()
{
    repository_settings settings;
    settings.first_retry_wait = std::chrono::milliseconds(1);
    return settings;
}

// A client of its own session, as one run has.
struct session_client {
    repository_session session{quick_retries()};
    std::unique_ptr<blob_client> client;
};

std::unique_ptr<session_client> client_for(const scripted_server& server, long stall_seconds = 60)
{
    auto credential = std::make_shared<shared_access_signature_credential>("sv=1&sig=VELKINSECRETtoken");
    auto account = std::make_shared<storage_account>("", credential, true, server.endpoint());
    transfer_options options;
    options.stall_timeout_seconds = stall_seconds;
    // Made first, because the client is built on its session; on the heap, so the session keeps
    // its address when the holder is returned. Members are destroyed in reverse, the client before
    // the session.
    auto made = std::make_unique<session_client>();
    made->client = std::make_unique<blob_client>(made->session, account, options);
    return made;
}

const std::string blob_bytes = std::string(100000, 'a') + "middle" + std::string(100000, 'z');

scripted_response with_action(scripted_response response, scripted_response::action_t action)
{
    response.action = action;
    return response;
}

}  // namespace

struct attempts_case {
    const char* what;
    std::vector<scripted_response> script;
    bool success;
    int requests;
};

TEST(BlobClientScripted, RetriesAsThePolicySays)
{
    const auto ok = respond(200, "", {{"Last-Modified", "Tue, 15 Dec 2026 13:30:56 GMT"}});
    // After 404, 403 and 501 a good answer stands ready, so a wrong retry would show both as a
    // success and as a second request. The last case is a 200 that still fails, as it lacks a
    // Last-Modified.
    const attempts_case cases[] = {
        {"503 three times, then 200", {respond(503), respond(503), respond(503), ok}, true, 4},
        {"503 four times", {respond(503)}, false, 4},
        {"500 then 408 then 200", {respond(500), respond(408), ok}, true, 3},
        {"404", {respond(404), ok}, false, 1},
        {"403", {respond(403), ok}, false, 1},
        {"501", {respond(501), ok}, false, 1},
        {"200 without a date", {respond(200)}, false, 1},
    };
    for (const auto& c : cases) {
        scripted_server server(c.script);
        auto outcome = client_for(server)->client->get_blob_properties("licensed-no-encrypt", "b");
        EXPECT_EQ(outcome.success(), c.success) << c.what;
        EXPECT_EQ(server.request_count(), c.requests) << c.what;
        if (c.success) {
            // The header's date in seconds since 1970: midnight of 15 December 2026 is 1797292800,
            // and 13:30:56 adds 48656.
            EXPECT_EQ(outcome.response().last_modified, 1797341456) << c.what;
        }
    }
}

// A retry has to return to where the stream stood when the call began, here 5, just after "kept:".
// Going on from the broken attempt's end would leave its partial body in front of the whole one,
// and going back to 0 would overwrite the prefix.
TEST(BlobClientScripted, ARepeatedDownloadOverwritesTheBrokenAttempt)
{
    scripted_server server({with_action(respond(200, blob_bytes), scripted_response::action_t::break_midway),
                            respond(200, blob_bytes)});
    std::stringstream out;
    out << "kept:";  // the stream's own earlier content stays in front
    auto outcome = client_for(server)->client->download_blob_to_stream("licensed-no-encrypt", "b", 0, 0, out);
    EXPECT_TRUE(outcome.success());
    EXPECT_EQ(server.request_count(), 2);
    EXPECT_TRUE(out.str() == "kept:" + blob_bytes) << "got " << out.str().size() << " bytes";
}

TEST(BlobClientScripted, AStalledAnswerEndsWithinTheStallTimeAndIsRetried)
{
    scripted_server server({with_action(respond(200, blob_bytes), scripted_response::action_t::stall),
                            respond(200, blob_bytes)});
    std::stringstream out;
    const auto start = std::chrono::steady_clock::now();
    // Short, to be quick, yet long enough that the second answer never
    // looks stalled on a loaded machine.
    auto outcome = client_for(server, 3)->client->download_blob_to_stream("licensed-no-encrypt", "b", 0, 0, out);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.success());
    EXPECT_EQ(server.request_count(), 2);
    EXPECT_LT(took.count(), 30.0);  // the stalled answer given up long before the default 60 s
    EXPECT_TRUE(out.str() == blob_bytes);
}

TEST(BlobClientScripted, ChecksTheBytesAgainstWhatTheServiceAnnounced)
{
    struct integrity_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        bool success;
    };
    const integrity_case cases[] = {
        // MD5("hello") = 5d41402abc4b2a76b9719d911017c592
        {"matching Content-MD5", {{"Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="}}, true},
        {"other Content-MD5", {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, false},
        {"no Content-MD5", {}, true},
    };
    for (const auto& c : cases) {
        scripted_server server({respond(200, "hello", c.headers)});
        std::stringstream out;
        EXPECT_EQ(client_for(server)->client->download_blob_to_stream("licensed-no-encrypt", "b", 0, 0, out).success(),
                  c.success)
            << c.what;
        // Also for the wrong digest: a mismatch ends the download and is not tried again.
        EXPECT_EQ(server.request_count(), 1) << c.what;
    }
}

TEST(BlobClientScripted, AnAnswerShorterThanAnnouncedIsNeverASuccess)
{
    // Content-Length promises the whole body; half comes, then the connection closes.
    scripted_server server({with_action(respond(200, blob_bytes), scripted_response::action_t::break_midway)});
    std::stringstream out;
    EXPECT_FALSE(client_for(server)->client->download_blob_to_stream("licensed-no-encrypt", "b", 0, 0, out).success());
    EXPECT_EQ(server.request_count(), 4);  // a transport error, so retried
}

namespace {

// Takes `room` bytes, then refuses every write, like a full disk.
class full_after : public std::streambuf {
public:
    explicit full_after(std::streamsize room) : m_room(room) {}

protected:
    // The bytes are dropped and only counted. Once the room is used up a write gets fewer than it
    // asked for, which makes std::ostream set badbit: with 1000 bytes of room, a write of 1500
    // returns 1000 and the next returns 0.
    std::streamsize xsputn(const char*, std::streamsize count) override
    {
        const std::streamsize taken = std::min(count, m_room - m_written);
        m_written += taken;
        return taken;
    }
    int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }
    pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return m_written; }
    // Moving back gives the room back, as rewinding and overwriting a file would.
    pos_type seekpos(pos_type position, std::ios::openmode) override
    {
        m_written = position;
        return position;
    }

private:
    std::streamsize m_room;
    std::streamsize m_written = 0;
};

}  // namespace

TEST(BlobClientScripted, AFailedWriteEndsTheDownloadAtOnce)
{
    scripted_server server({respond(200, blob_bytes)});
    full_after buffer(1000);
    std::ostream out(&buffer);
    EXPECT_FALSE(client_for(server)->client->download_blob_to_stream("licensed-no-encrypt", "b", 0, 0, out).success());
    // The server would repeat its 200, so a single request shows that a failed local write is not
    // retried as a broken transfer is.
    EXPECT_EQ(server.request_count(), 1);
}

TEST(BlobClientScripted, EncodesBlobNamesInThePath)
{
    scripted_server server({respond(404)});
    client_for(server)->client->get_blob_properties("licensed-no-encrypt", "dir/a b%#?+\xC3\xA9.zip");
    ASSERT_EQ(server.request_count(), 1);
    // The slash stays a separator, while a space, %, #, ? and + are escaped so that they cannot
    // end the path or change its meaning; the two UTF-8 bytes of the accented letter become
    // %C3%A9. The token follows as the query, unchanged.
    EXPECT_EQ(server.requests()[0], "HEAD /account/licensed-no-encrypt/dir/a%20b%25%23%3F%2B%C3%A9.zip?sv=1&sig=VELKINSECRETtoken");
}
