/*
 * Checks that a digest over a blob comes out the same whatever order its bytes arrive in. A test
 * gives ordered_digest the expected MD5 and a reader callback, then moves it on by feed, which
 * takes bytes from memory, or by catch_up, which reads landed bytes back through the callback.
 * finish hashes what is left and returns both digests, so it comes last.
 */
#include "repository/download/ordered_digest.h"

#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Hashes the data in a single update, with no ordering involved, as a value to hold the
// out-of-order result against.
std::string xxh3_of(const std::string& data)
{
    xxh3_digest digest;
    digest.update(data.data(), data.size());
    return digest.hex();
}

}  // namespace

TEST(OrderedDigest, FoldsThePrefixWhateverOrderTheBytesLandIn)
{
    const std::string blob = random_bytes(100000, 7);
    const std::string expected = md5_base64(blob);
    struct order_case {
        const char* what;
        std::vector<std::pair<size_t, size_t>> pieces;  // offset, size, in arrival order
    };
    const order_case cases[] = {
        {"in order", {{0, 40000}, {40000, 40000}, {80000, 20000}}},
        {"the last first", {{80000, 20000}, {0, 40000}, {40000, 40000}}},
        {"backwards", {{80000, 20000}, {40000, 40000}, {0, 40000}}},
        {"one byte, then the rest", {{1, 99999}, {0, 1}}},
    };
    for (const auto& c : cases) {
        std::string file(blob.size(), '\0');
        int reads = 0;
        // Reads from the file as filled so far, not from the blob: a byte hashed before it landed
        // would be read as zero and spoil both digests.
        ordered_digest digest(expected, [&](char* data, size_t size, uint64_t offset) {
            ++reads;
            std::memcpy(data, file.data() + offset, size);
            return static_cast<long>(size);
        });
        uint64_t contiguous = 0;
        std::vector<bool> landed(blob.size(), false);
        for (const auto& [offset, size] : c.pieces) {
            file.replace(offset, size, blob, offset, size);
            for (size_t i = offset; i < offset + size; ++i)
                landed[i] = true;
            while (contiguous < blob.size() && landed[contiguous])
                ++contiguous;
            // With the pieces in order, hashed() goes 4096, 8192, 12288 and finish reads the other
            // 87712. With the last piece first, the prefix is still 0 after it and nothing is
            // hashed.
            const uint64_t before = digest.hashed();
            ASSERT_TRUE(digest.catch_up(contiguous, 4096)) << c.what;
            EXPECT_LE(digest.hashed(), contiguous) << c.what;
            EXPECT_EQ(digest.hashed(), std::min<uint64_t>(contiguous, before + 4096)) << c.what << ": the budget";
        }
        const blob_digests digests = digest.finish(blob.size());
        EXPECT_TRUE(digests.verified(expected)) << c.what;
        EXPECT_EQ(digests.xxh3, xxh3_of(blob)) << c.what;
        EXPECT_GT(reads, 0) << c.what;
    }
}

TEST(OrderedDigest, BytesFedAtThePrefixAreNotReadBack)
{
    const std::string blob = random_bytes(50000, 3);
    for (const bool with_md5 : {true, false}) {
        const std::string expected = with_md5 ? md5_base64(blob) : "";
        // Logs what is not fed from memory: feed covers 0 to 20000, catch_up reads 10000 from
        // there, feed covers 30000 to 35000 and finish reads the last 15000. The second feed
        // starts where the hashed prefix ends, so catch_up has to run before it.
        std::vector<std::pair<uint64_t, size_t>> reads;
        ordered_digest digest(expected, [&](char* data, size_t size, uint64_t offset) {
            reads.emplace_back(offset, size);
            std::memcpy(data, blob.data() + offset, size);
            return static_cast<long>(size);
        });
        digest.feed(blob.data(), 20000);      // arrived at the prefix
        ASSERT_TRUE(digest.catch_up(30000, UINT64_MAX));  // landed ahead of it
        digest.feed(blob.data() + 30000, 5000);
        const blob_digests digests = digest.finish(blob.size());
        EXPECT_EQ(reads, (std::vector<std::pair<uint64_t, size_t>>{{20000, 10000}, {35000, 15000}})) << with_md5;
        EXPECT_TRUE(digests.verified(expected)) << with_md5;
        EXPECT_EQ(digests.md5, expected) << with_md5;  // none computed when none is stored
        EXPECT_EQ(digests.xxh3, xxh3_of(blob)) << with_md5;
    }
}

TEST(OrderedDigest, AnotherBlobOrAnUnreadableFileDoesNotMatch)
{
    const std::string blob = "the package";
    ordered_digest other(md5_base64("another package"), [&](char* data, size_t size, uint64_t offset) {
        std::memcpy(data, blob.data() + offset, size);
        return static_cast<long>(size);
    });
    const blob_digests digests = other.finish(blob.size());
    EXPECT_FALSE(digests.verified(md5_base64("another package")));
    EXPECT_EQ(digests.md5, md5_base64(blob));

    ordered_digest unreadable(md5_base64(blob), [](char*, size_t, uint64_t) { return -1L; });
    EXPECT_FALSE(unreadable.catch_up(blob.size(), 100));
    // finish may follow a failed catch_up; when the reader returns -1 it gives empty digests, so a
    // read error cannot pass for a match.
    const blob_digests none = unreadable.finish(blob.size());
    EXPECT_FALSE(none.verified(md5_base64(blob)));
    EXPECT_EQ(none.md5, "");
    EXPECT_EQ(none.xxh3, "");
}
