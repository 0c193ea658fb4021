/*
 * Runs Azure_blob_download and checks the bytes left on disk, the failure text and the requests
 * the server saw. The Azurite tests share blobs seeded once, while the scripted tests answer
 * requests from a lambda, so they can count them, replace the blob midway or spoil its bytes.
 * Endpoint, token, chunk size, stream count and rate reach the code through scoped environment
 * objects, which must be alive before the call. Tests about resuming and diagnosis use the form
 * that takes a repository_session and a partial_download: the session keeps the facts of a
 * failure, and the partial file keeps the state a later run goes on from.
 */
#include "repository/download/download.h"

#include "repository/download/blob_digest.h"
#include "support/checks.h"
#include "support/azurite.h"
#include "support/http_server.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace fs = std::filesystem;

// The account and its token are static and filled once before the first test, while the temporary
// folder and the environment are made anew for each test. The tests here only read the seeded
// blobs, so they can run in any order.
class DownloadAzurite : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        azurite_instance& azurite = azurite_instance::shared();
        account = azurite.fresh_account();
        // This folder is local to the setup, so the blobs must be stored by the time seed returns.
        scoped_temp_dir files;
        // The tests call random_bytes again with the same arguments to get the expected content,
        // so sizes and seeds here must match theirs. The two later blobs have seeds of their own,
        // so mixed-up blobs would not compare equal.
        write_file(files.path() / "big", random_bytes(3 * 1024 * 1024 + 17));
        write_file(files.path() / "one-chunk", random_bytes(1 << 20, 1));
        write_file(files.path() / "chunk-and-a-byte", random_bytes((1 << 20) + 1, 2));
        // The second field names a file to take the content from, and the third gives the content
        // itself; with both empty the blob has no bytes.
        sas = azurite.seed({account,
                            {{"big package.zip", (files.path() / "big").string(), ""},
                             {"empty.zip", "", ""},
                             {"dir/nested.zip", "", "nested"},
                             {"one-chunk.zip", (files.path() / "one-chunk").string(), ""},
                             {"chunk-and-a-byte.zip", (files.path() / "chunk-and-a-byte").string(), ""}}});
    }
    static std::string account, sas;
    scoped_temp_dir tmp;
    // Initialised when a test's fixture object is built, which is after SetUpTestSuite, so account
    // and sas are already filled.
    scoped_repository_env env{azurite_instance::shared().endpoint(account), sas};
};
std::string DownloadAzurite::account, DownloadAzurite::sas;

TEST_F(DownloadAzurite, WritesExactlyTheBlobOverAnOldFile)
{
    const fs::path target = tmp.path() / "big.zip";
    write_file(target, std::string(5 * 1024 * 1024, 'o'));  // longer than the blob: must be cut
    Azure_blob_download("licensed-no-encrypt", "big package.zip", target);
    EXPECT_TRUE(read_file(target) == random_bytes(3 * 1024 * 1024 + 17));

    // The same target shrinks from 3145745 bytes to the 6 of "nested", so anything left of the
    // first download would show.
    Azure_blob_download("licensed-no-encrypt", "dir/nested.zip", target);
    EXPECT_EQ(read_file(target), "nested");
}

// One run for each pair of stream count and blob, twelve in all. With 8 streams there are more
// streams than chunks for every blob, since the largest has four.
TEST_F(DownloadAzurite, TheFileEqualsTheBlobAtEveryStreamCount)
{
    // Chunks of 1 MiB: the blobs are empty, one chunk, one chunk and a byte, three chunks and a bit.
    const std::pair<const char*, std::string> blobs[] = {
        {"empty.zip", ""},
        {"one-chunk.zip", random_bytes(1 << 20, 1)},
        {"chunk-and-a-byte.zip", random_bytes((1 << 20) + 1, 2)},
        {"big package.zip", random_bytes(3 * 1024 * 1024 + 17)},
    };
    scoped_env chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1");
    for (const char* streams : {"1", "2", "8"}) {
        scoped_env stream_count("VELKIN_DOWNLOAD_STREAMS", streams);
        for (const auto& blob : blobs) {
            const std::string name = blob.first;  // lambdas cannot capture structured bindings in C++17
            const std::string& content = blob.second;
            const fs::path target = tmp.path() / "out.zip";
            write_file(target, "an older, longer file that must not show through");
            // For the empty blob this is already the expected value, so the check below holds
            // whether or not progress is ever reported.
            uint64_t last = 0;
            // Each report must carry the size of the whole blob as its total, not that of one
            // range, and the last one must have reached that size. A count kept per stream would
            // fail here as soon as several streams share a blob.
            Azure_blob_download("licensed-no-encrypt", name, target, [&](uint64_t received, int64_t total) {
                EXPECT_EQ(total, static_cast<int64_t>(content.size())) << name;
                last = received;
            });
            EXPECT_TRUE(read_file(target) == content) << name << " with " << streams << " streams";
            EXPECT_EQ(last, content.size()) << name << " with " << streams << " streams";
        }
    }
}

TEST_F(DownloadAzurite, AZeroByteBlobGivesAnEmptyFile)
{
    const fs::path target = tmp.path() / "empty.zip";
    Azure_blob_download("licensed-no-encrypt", "empty.zip", target);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

// The destination is cut before the service's answer is known, so a failed download does not keep
// the old content. Callers that need the old file must not pass its path directly.
TEST_F(DownloadAzurite, AMissingBlobLeavesAnEmptyFile)
{
    const fs::path target = tmp.path() / "missing.zip";
    write_file(target, "old content");
    EXPECT_EQ(failure_of([&] { Azure_blob_download("licensed-no-encrypt", "missing.zip", target); }),
              "Failed to download blob.");
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(DownloadAzurite, AWrongTokenFails)
{
    // Takes the place of the fixture's environment for this test. The endpoint stays right, so the
    // token alone is wrong.
    scoped_repository_env forged(azurite_instance::shared().endpoint(account),
                          "sv=2021-08-06&sr=c&sp=rl&se=2099-01-01&sig=VELKINSECRETforged%3D");
    // This blob exists, so the failure cannot come from a missing one.
    EXPECT_EQ(failure_of([&] { Azure_blob_download("licensed-no-encrypt", "empty.zip", tmp.path() / "x"); }),
              "Failed to download blob.");
}

// The destination is opened before anything is sent. The two targets fail in different ways: the
// first has no parent folder, the second is itself a folder.
TEST(DownloadScripted, AnUnopenableDestinationSendsNoRequest)
{
    scripted_server server({respond(200, "data")});
    scoped_repository_env env(server.endpoint(), "sv=1");
    scoped_temp_dir tmp;
    for (const fs::path& target : {tmp.path() / "no-such-dir" / "x.zip", tmp.path()}) {
        EXPECT_EQ(failure_of([&] { Azure_blob_download("licensed-no-encrypt", "x.zip", target); }),
                  "Failed to open destination file.");
    }
    EXPECT_EQ(server.request_count(), 0);
}

// /dev/full can be opened, but every write to it fails with ENOSPC, so the error appears only once
// the first bytes have arrived.
TEST(DownloadScripted, AFullDiskFailsTheDownloadAtOnce)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    // At 1 MiB a chunk this makes four ranges, so a download that went on after the failed write
    // would be seen in the request count.
    served_blob blob{std::string(4 << 20, 'x')};
    for (const char* streams : {"1", "4"}) {
        scripted_server server([&](const http_request& request) { return serve_blob(blob, request); });
        scoped_repository_env env(server.endpoint(), "sv=1");
        scoped_env stream_count("VELKIN_DOWNLOAD_STREAMS", streams), chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1");
        EXPECT_EQ(failure_of([&] { Azure_blob_download("licensed-no-encrypt", "x.zip", "/dev/full"); }),
                  "Failed to download blob.")
            << streams;
        // The first write fails before any other range is asked for.
        EXPECT_EQ(server.request_count(), 1) << streams;
    }
}

// The same server and blob are used twice, so the only thing that differs between success and
// failure is whether its CA is known.
TEST(DownloadHttpsAzurite, VerifiesTheServerAgainstTheConfiguredCa)
{
    azurite_instance azurite(true);
    const std::string account = azurite.fresh_account();
    scoped_repository_env env(azurite.endpoint(account), azurite.seed({account, {{"tls.zip", "", "over tls"}}}));
    scoped_temp_dir tmp;
    const fs::path target = tmp.path() / "tls.zip";
    {
        // CURL_CA_BUNDLE is unset so that a value from the surrounding environment cannot decide
        // the outcome instead of SSL_CERT_FILE.
        scoped_env ca("SSL_CERT_FILE", azurite.ca_file()), curl_ca("CURL_CA_BUNDLE", std::nullopt);
        Azure_blob_download("licensed-no-encrypt", "tls.zip", target);
        EXPECT_EQ(read_file(target), "over tls");
    }
    {
        // With neither variable set, the server's certificate has no known issuer and the
        // handshake must fail.
        scoped_env ca("SSL_CERT_FILE", std::nullopt), curl_ca("CURL_CA_BUNDLE", std::nullopt);
        EXPECT_EQ(failure_of([&] { Azure_blob_download("licensed-no-encrypt", "tls.zip", target); }),
                  "Failed to download blob.");
    }
}

// The exception text is the same for every cause; the cause itself is kept in the session, and
// explain_failure turns it into lines for the user.
TEST(DownloadScripted, AFailedDownloadLeavesWhyForTheRun)
{
    served_blob blob{std::string(4 << 20, 'x')};
    struct why_case {
        const char* what;
        fs::path file;
        bool replaced;  // the blob answers 412 from its second range on
        std::string why;
    };
    scoped_temp_dir tmp;
    std::vector<why_case> cases = {
        {"the blob replaced midway", tmp.path() / "p.zip", true, "The package was replaced in the repository"},
    };
    // The device exists only on some systems, so the case is added at run time and the other one
    // still runs without it.
    if (fs::exists("/dev/full"))
        cases.push_back({"a full disk", "/dev/full", false, "No space left on the device that holds /dev."});
    for (const auto& c : cases) {
        scripted_server server([&](const http_request& request) {
            // No listing is passed, so the first request has no ETag to insist on and is served.
            // Later ranges name the ETag learnt from that answer, and they are the ones refused.
            if (c.replaced && request.headers.count("if-match"))
                return respond(412, "<Error><Code>ConditionNotMet</Code></Error>", {{"x-ms-error-code", "ConditionNotMet"}});
            return serve_blob(blob, request);
        });
        scoped_repository_env env(server.endpoint(), "sv=1&sig=x");
        scoped_env chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1");
        repository_session session;
        partial_download file(c.file);
        EXPECT_EQ(failure_of([&] { Azure_blob_download(session, "licensed-no-encrypt", "p.zip", file, {}); }),
                  "Failed to download blob.")
            << c.what;
        const auto lines = session.explain_failure();
        ASSERT_FALSE(lines.empty()) << c.what;
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with the expected text; more may follow it.
        EXPECT_EQ(lines[0].rfind(c.why, 0), 0u) << c.what << ": " << lines[0];
    }
}

namespace {

// Whether a request asks caches on the way to fetch the bytes again.
bool asks_to_refresh(const http_request& request)
{
    // Only the exact value counts: a header with further directives would be taken for a plain
    // request.
    const auto found = request.headers.find("cache-control");
    return found != request.headers.end() && found->second == "no-cache";
}

}  // namespace

// The stored MD5 belongs to other content, so no fetch can ever match it. The download must try
// once more, then give up and name both digests.
TEST(DownloadScripted, BytesThatDoNotGiveTheStoredMd5AreNamed)
{
    // Two full chunks and one of 5 bytes, so one pass over the blob takes three requests.
    served_blob blob{random_bytes((2 << 20) + 5, 9)};
    blob.md5 = md5_base64("what the repository once held");
    // With a listing the stored MD5 is known beforehand; without one it can come only from the
    // server's answers. Both ways must lead to the same facts and the same message.
    for (const bool listed : {true, false}) {
        std::mutex mutex;
        std::vector<bool> refreshing;  // of each request, in order
        scripted_server server([&](const http_request& request) {
            {
                // Held only while the request is noted, so that the answers themselves can be
                // served side by side.
                std::lock_guard<std::mutex> lock(mutex);
                refreshing.push_back(asks_to_refresh(request));
            }
            return serve_blob(blob, request);
        });
        scoped_repository_env env(server.endpoint(), "sv=1&sig=x");
        scoped_env chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1");
        scoped_temp_dir tmp;
        repository_session session;
        partial_download file(tmp.path() / "p.zip");
        const listed_blob_t listing =
            listed ? listed_blob_t{blob.data.size(), blob.etag, blob.md5} : listed_blob_t{};
        EXPECT_EQ(failure_of([&] { Azure_blob_download(session, "licensed-no-encrypt", "dir/p.zip", file, {}, listing); }),
                  "Failed to download blob.")
            << listed;
        const failure_facts& facts = session.failure();
        EXPECT_EQ(facts.package, "dir/p.zip") << listed;
        EXPECT_EQ(facts.md5_stored, blob.md5) << listed;
        EXPECT_EQ(facts.md5_computed, md5_base64(blob.data)) << listed;
        const auto lines = session.explain_failure();
        ASSERT_FALSE(lines.empty()) << listed;
        EXPECT_EQ(lines[0], "The downloaded bytes do not match the checksum the repository stores for dir/p.zip (Content-MD5 " +
                                blob.md5 + ", the bytes give " + md5_base64(blob.data) + ").")
            << listed;
        // Three chunks, then the same three once more asking caches to refresh, and no more.
        std::lock_guard<std::mutex> lock(mutex);
        // The order matters as well as the count: no refreshing request may go out before the
        // first pass is complete.
        EXPECT_EQ(refreshing, (std::vector<bool>{false, false, false, true, true, true})) << listed;
    }
}

TEST(DownloadScripted, BytesSpoiltInACacheOnTheWayAreFetchedOnceMoreAndHeal)
{
    // A cache between velkin and the service holds one spoilt byte: only a
    // request with Cache-Control: no-cache reaches the service's own bytes.
    served_blob blob{random_bytes((3 << 20) + 7, 5)};
    blob.md5 = md5_base64(blob.data);
    served_blob spoilt = blob;
    // Offset 2097251 lies in the third of the four chunks. Flipping one bit keeps the length, so
    // only the checksum can tell the two blobs apart.
    spoilt.data[(2 << 20) + 99] ^= 0x20;
    struct heal_case {
        const char* streams;
        bool listed;
        int plain, refreshed;  // requests of each kind
    };
    // With 4 streams, 3 MiB and 7 bytes go out as four ranges, and all four are asked for again,
    // not just the spoilt one, as the MD5 covers the whole blob. With 1 stream a single request
    // brings everything, so each pass counts one.
    const heal_case cases[] = {{"4", true, 4, 4}, {"4", false, 4, 4}, {"1", true, 1, 1}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.streams) + (c.listed ? " streams, listed" : " streams, not listed");
        std::mutex mutex;
        int plain = 0, refreshed = 0;
        scripted_server server([&](const http_request& request) {
            std::lock_guard<std::mutex> lock(mutex);
            const bool refresh = asks_to_refresh(request);
            // The conditional yields one of the two counters itself, not a copy, so the increment
            // lands in the right one.
            ++(refresh ? refreshed : plain);
            return serve_blob(refresh ? blob : spoilt, request);
        });
        scoped_repository_env env(server.endpoint(), "sv=1&sig=x");
        scoped_env chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1"), streams("VELKIN_DOWNLOAD_STREAMS", c.streams);
        scoped_temp_dir tmp;
        repository_session session;
        partial_download part(tmp.path() / "p.zip");
        download_hooks hooks;
        int discarded = 0;
        // Tells a consumer that the bytes seen so far are void and that it must start over.
        hooks.discarded = [&] { ++discarded; };
        const listed_blob_t listing = c.listed ? listed_blob_t{blob.data.size(), blob.etag, blob.md5} : listed_blob_t{};
        EXPECT_EQ(failure_of([&] { Azure_blob_download(session, "licensed-no-encrypt", "p.zip", part, hooks, listing); }),
                  "(no failure)")
            << what;
        // The content is compared only after writing has been finished.
        part.finish_writing();
        EXPECT_TRUE(read_file(part.part_path()) == blob.data) << what;
        EXPECT_GE(discarded, 1) << what;  // what was unpacked early from the spoilt bytes goes too
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(plain, c.plain) << what;
        EXPECT_EQ(refreshed, c.refreshed) << what;
    }
}

TEST(DownloadScripted, ACappedDownloadTakesAtLeastItsSizeOverTheCap)
{
    // 3 MiB at 4 MiB/s over every stream together: three quarters of a
    // second at least, however fast the loopback (a lower bound only).
    served_blob blob{random_bytes(3 << 20, 7)};
    blob.md5 = md5_base64(blob.data);
    const double least_seconds = 0.75;
    // The count of 16 shows that the cap is shared: were it per stream, three chunks side by side
    // would each take 1/4 second and the whole could end well before 0.75.
    for (const char* streams : {"16", "1"}) {
        scripted_server server([&](const http_request& request) { return serve_blob(blob, request); });
        scoped_repository_env env(server.endpoint(), "sv=1&sig=x");
        scoped_env rate("VELKIN_MAX_RATE", "4M"), chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1"),
            stream_count("VELKIN_DOWNLOAD_STREAMS", streams);
        scoped_temp_dir tmp;
        // A steady clock, because a change of the system time would falsify the measured span.
        const auto started = std::chrono::steady_clock::now();
        Azure_blob_download("licensed-no-encrypt", "p.zip", tmp.path() / "p.zip");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(took, least_seconds) << streams << " streams";
        EXPECT_TRUE(read_file(tmp.path() / "p.zip") == blob.data) << streams << " streams";
    }
}

// Resuming rests on the ETag in the kept state. If it equals the listed one, only the missing
// chunks are fetched; otherwise the kept bytes are discarded and the download starts afresh.
TEST(DownloadScripted, AKeptDownloadGoesOnOnlyWhenItIsOfTheListedVersion)
{
    constexpr uint64_t mib = uint64_t{1} << 20;
    // The two versions differ in size as well as in ETag: 4 MiB make four chunks, and 4 MiB and 9
    // bytes make five.
    const served_blob older{random_bytes(4 * mib, 1), "\"0x8DCVELKIN0001\""};
    const served_blob newer{random_bytes(4 * mib + 9, 2), "\"0x8DCVELKIN0002\""};
    struct kept_case {
        const char* what;
        // These refer to older and newer above, which must outlive the table.
        const served_blob& served;   // what the service holds now
        const served_blob& listed;   // what the listing told
        bool completes;
        bool discarded;              // the kept bytes were thrown away
        int requests;                // each with If-Match on the listed ETag; when it fails, at most
    };
    // In the last case the kept bytes match the listing, so the download goes on with the two
    // missing chunks, and the service then refuses them because it holds another version. Starting
    // again would ask for the same outdated ETag, so the run fails instead.
    const kept_case cases[] = {
        {"the listed version is the kept one: the two missing MiB", older, older, true, false, 2},
        {"the listing names a newer version: five fresh chunks", newer, newer, true, true, 5},
        {"replaced after the listing: no second, fresh start", newer, older, false, true, 2},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::vector<std::string> if_match;
        scripted_server server([&](const http_request& request) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto found = request.headers.find("if-match");
                // A request without the header is noted as an empty string, which makes the
                // comparison below fail.
                if_match.push_back(found == request.headers.end() ? "" : found->second);
            }
            return serve_blob(c.served, request);
        });
        scoped_repository_env env(server.endpoint(), "sv=1&sig=x");
        scoped_env chunk("VELKIN_DOWNLOAD_CHUNK_MIB", "1");
        scoped_temp_dir tmp;
        // The earlier run and the new one must use the same folder and name, or the new one would
        // find nothing to go on from.
        const fs::path folder = tmp.path() / ".velkin-partial";
        {
            // An earlier run brought the first two MiB of the older version.
            partial_download kept(folder, "p.zip");
            // The bytes and the state have to agree: 2 MiB on disk, and two of four chunks marked
            // with their full length. The block ends before the second partial_download is made,
            // so the state must be on disk by then.
            write_file(kept.part_path(), older.data.substr(0, 2 * mib));
            kept.state().plan(older.data.size(), mib);
            kept.state().etag = older.etag;
            kept.state().chunk_done = {mib, mib, 0, 0};
        }
        repository_session session;
        partial_download part(folder, "p.zip");
        download_hooks hooks;
        int discarded = 0;
        hooks.discarded = [&] { ++discarded; };
        // Stays empty unless the verified hook runs, which the failing case relies on.
        std::string digest;
        hooks.verified = [&](const std::string& hex) { digest = hex; };
        // No MD5 is listed, so nothing but the ETag distinguishes the versions here.
        const listed_blob_t listing{c.listed.data.size(), c.listed.etag, ""};
        const std::string failure =
            failure_of([&] { Azure_blob_download(session, "licensed-no-encrypt", "p.zip", part, hooks, listing); });
        EXPECT_EQ(failure, c.completes ? "(no failure)" : "Failed to download blob.") << c.what;
        EXPECT_EQ(discarded > 0, c.discarded) << c.what;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A failure ends the download at once: a chunk may not have gone out yet.
            const size_t expected = c.completes ? static_cast<size_t>(c.requests)
                                                : std::clamp<size_t>(if_match.size(), 1, static_cast<size_t>(c.requests));
            // A failed run may have sent one or two requests. None at all is clamped up to 1 and
            // three down to 2, so both still fail the comparison.
            EXPECT_EQ(if_match, std::vector<std::string>(expected, c.listed.etag)) << c.what;
        }
        if (c.completes) {
            part.finish_writing();
            EXPECT_TRUE(read_file(part.part_path()) == c.served.data) << c.what;
            // The digest handed to the hook must describe the whole file, including the 2 MiB that
            // an earlier run brought.
            EXPECT_EQ(digest, file_xxh3_hex(part.part_path())) << c.what;
        } else {
            EXPECT_TRUE(session.failure().blob_changed) << c.what;
            EXPECT_EQ(digest, "") << c.what;
        }
    }
}
