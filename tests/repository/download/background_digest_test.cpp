#include "repository/download/background_digest.h"

#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::string xxh3_of(const std::string& data)
{
    xxh3_digest digest;
    digest.update(data.data(), data.size());
    return digest.hex();
}

ordered_digest::reader_fn reader_of(const std::string& file)
{
    return [&file](char* data, size_t size, uint64_t offset) {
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

namespace {

// A slow disk (20 ms a read) whose reads wait, from the first on, until it
// is let go: what it read tells how soon a digest stopped, whatever the
// machine's load.
class held_disk {
public:
    explicit held_disk(const std::string& file) : m_file(file) {}
    ordered_digest::reader_fn reader()
    {
        return [this](char* data, size_t size, uint64_t offset) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_reading = true;
                m_changed.notify_all();
                // Only a hang ends this wait otherwise.
                m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_let_go; });
                m_read += size;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::memcpy(data, m_file.data() + offset, size);
            return static_cast<long>(size);
        };
    }
    void wait_for_a_read()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_reading; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_let_go = true;
        m_changed.notify_all();
    }
    uint64_t bytes_read()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_read;
    }

private:
    const std::string& m_file;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reading = false, m_let_go = false;
    uint64_t m_read = 0;
};

}  // namespace

TEST(BackgroundDigest, StopsAtOnceWhenDropped)
{
    const std::string blob(64 << 20, 'x');
    held_disk disk(blob);
    {
        background_digest digest(md5_base64(blob), disk.reader());
        digest.advance_to(blob.size());
        disk.wait_for_a_read();
        disk.let_go();
    }
    // What the thread was at when told to stop, not the rest of the 64 MiB.
    EXPECT_LT(disk.bytes_read(), blob.size() / 4);
}

TEST(BackgroundDigest, FinishingGivesUpWhenToldToStop)
{
    // What an earlier run left, on a disk that does not answer meanwhile.
    const std::string blob(64 << 20, 'x');
    held_disk disk(blob);
    background_digest digest(md5_base64(blob), disk.reader());
    int asked = 0;
    const blob_digests digests = digest.finish(blob.size(), [&asked] { return ++asked >= 5; });
    EXPECT_FALSE(digests.complete);
    EXPECT_EQ(asked, 5);
    disk.let_go();  // the digest waits for the read under way when it goes
}
