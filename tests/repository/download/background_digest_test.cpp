#include "repository/download/background_digest.h"

#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::string xxh3_of(const std::string& data)
{
    xxh3_digest digest;
    digest.update(data.data(), data.size());
    return digest.hex();
}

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
        const std::string expected = md5_base64(same ? blob : blob + "x");
        background_digest digest(expected, reader_of(blob));
        for (uint64_t prefix = 0; prefix < blob.size(); prefix += 700000)
            digest.advance_to(prefix);
        const blob_digests digests = digest.finish(blob.size());
        EXPECT_EQ(digests.verified(expected), same);
        EXPECT_EQ(digests.md5, md5_base64(blob));
    }
    background_digest unreadable(md5_base64(blob), [](char*, size_t, uint64_t) { return -1L; });
    unreadable.advance_to(blob.size());
    EXPECT_FALSE(unreadable.finish(blob.size()).complete);
}

TEST(BackgroundDigest, TakesBytesAtThePrefixAsTheyComeAndReadsBackTheRest)
{
    // Two streams: the first chunk's bytes arrive at the prefix, the
    // second's land ahead of it and are read back once the first is whole.
    const std::string blob = random_bytes(4 << 20, 5);
    const size_t half = blob.size() / 2, piece = 64 << 10;
    std::string file(blob.size(), '\0');
    std::atomic<uint64_t> read_back{0};
    background_digest digest("", [&](char* data, size_t size, uint64_t offset) {
        read_back += size;
        std::memcpy(data, file.data() + offset, size);
        return static_cast<long>(size);
    });
    size_t taken = 0;
    for (size_t at = 0; at < half; at += piece) {
        file.replace(half + at, piece, blob, half + at, piece);
        EXPECT_FALSE(digest.offer(file.data() + half + at, piece, half + at)) << "ahead of the prefix";
        file.replace(at, piece, blob, at, piece);
        taken += digest.offer(file.data() + at, piece, at) ? piece : 0;
    }
    EXPECT_EQ(taken, half);  // nothing else to read back meanwhile
    digest.advance_to(blob.size());
    const blob_digests digests = digest.finish(blob.size());
    EXPECT_TRUE(digests.verified(""));
    EXPECT_EQ(digests.md5, "");
    EXPECT_EQ(digests.xxh3, xxh3_of(blob));
    EXPECT_EQ(read_back.load(), blob.size() - half);
}

TEST(BackgroundDigest, StopsAtOnceWhenDropped)
{
    const std::string blob(64 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    {
        // A slow disk: 64 MiB would take seconds to read back.
        background_digest digest(md5_base64(blob), reader_of(blob, std::chrono::milliseconds(20)));
        digest.advance_to(blob.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(BackgroundDigest, FinishingGivesUpWhenToldToStop)
{
    // What an earlier run left, on a slow disk: seconds to read back.
    const std::string blob(64 << 20, 'x');
    background_digest digest(md5_base64(blob), reader_of(blob, std::chrono::milliseconds(20)));
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    const blob_digests digests = digest.finish(blob.size(), [&asked] { return ++asked >= 5; });
    EXPECT_FALSE(digests.complete);
    EXPECT_EQ(asked, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}
