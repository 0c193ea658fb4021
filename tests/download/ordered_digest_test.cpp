/*
 * Checks that an MD5 taken strictly from the front of a file comes out right although its pieces
 * land in any order. The caller tracks how far the file is whole and passes that to catch_up()
 * with a byte budget; matches() then reads what is left and compares.
 */
#include "download/ordered_digest.h"

#include "support/checks.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
        // Bytes that have not landed are still zero, so a digest reading past the contiguous
        // prefix would come out wrong.
        std::string file(blob.size(), '\0');
        int reads = 0;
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
            // With the last piece first, the prefix goes 0, 40000, 100000: the third piece closes
            // the gap to the one that was waiting.
            while (contiguous < blob.size() && landed[contiguous])
                ++contiguous;
            const uint64_t before = digest.hashed();
            ASSERT_TRUE(digest.catch_up(contiguous, 4096)) << c.what;
            EXPECT_LE(digest.hashed(), contiguous) << c.what;
            // For pieces in order this gives 4096, 8192, 12288, which leaves 87712 bytes to
            // matches(). While the front is missing the prefix is 0, and catch_up() must succeed
            // without hashing.
            EXPECT_EQ(digest.hashed(), std::min<uint64_t>(contiguous, before + 4096)) << c.what << ": the budget";
        }
        EXPECT_TRUE(digest.matches(blob.size())) << c.what;
        EXPECT_GT(reads, 0) << c.what;
    }
}

TEST(OrderedDigest, AnotherBlobOrAnUnreadableFileDoesNotMatch)
{
    const std::string blob = "the package";
    ordered_digest other(md5_base64("another package"), [&](char* data, size_t size, uint64_t offset) {
        std::memcpy(data, blob.data() + offset, size);
        return static_cast<long>(size);
    });
    // Nothing was caught up before, so matches() starts from the first byte.
    EXPECT_FALSE(other.matches(blob.size()));

    // The expected MD5 is the right one here, so only the failing reads can make the answer false.
    ordered_digest unreadable(md5_base64(blob), [](char*, size_t, uint64_t) { return -1L; });
    EXPECT_FALSE(unreadable.catch_up(blob.size(), 100));
    EXPECT_FALSE(unreadable.matches(blob.size()));
}
