/*
 * Checks a digest that reads a growing file back while the download goes on: its verdict at the
 * end, and that dropping it cuts the work short.
 */
#include "download/background_digest.h"

#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Holds the string by reference, so it must outlive the digest. Reads are not checked against its
// end: the digest may ask only for bytes within the announced prefix.
ordered_digest::reader_fn reader_of(const std::string& file, std::chrono::milliseconds pause = {})
{
    return [&file, pause](char* data, size_t size, uint64_t offset) {
        std::this_thread::sleep_for(pause);
        std::memcpy(data, file.data() + offset, size);
        return static_cast<long>(size);
    };
}

}  // namespace

TEST(BackgroundDigest, FoldsThePrefixAsItGrowsAndComparesAtTheEnd)
{
    const std::string blob = random_bytes(3 << 20, 11);
    for (const bool same : {true, false}) {
        background_digest digest(md5_base64(same ? blob : blob + "x"), reader_of(blob));
        // The last prefix announced is 2800000 of 3145728 bytes; matches() has to see to the
        // remaining 345728.
        for (uint64_t prefix = 0; prefix < blob.size(); prefix += 700000)
            digest.advance_to(prefix);
        EXPECT_EQ(digest.matches(blob.size()), same);
    }
    background_digest unreadable(md5_base64(blob), [](char*, size_t, uint64_t) { return -1L; });
    unreadable.advance_to(blob.size());
    EXPECT_FALSE(unreadable.matches(blob.size()));
}

TEST(BackgroundDigest, StopsAtOnceWhenDropped)
{
    const std::string blob(64 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    {
        // A slow disk: 64 MiB would take seconds to read back.
        background_digest digest(md5_base64(blob), reader_of(blob, std::chrono::milliseconds(20)));
        digest.advance_to(blob.size());
        // Lets the reading get under way, so that the destructor meets unfinished work.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}
