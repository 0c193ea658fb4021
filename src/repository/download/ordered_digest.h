#pragma once

// A blob's digests over bytes that land out of order: the MD5 the service
// stores (when it stores one) and the XXH3-128 that tells the blob again.
// Both take the bytes strictly in order: handed in as they arrive where the
// gap-free prefix of the file ends, or read back from the file for what
// landed ahead of it (or came from an earlier run).

#include "repository/download/blob_digest.h"
#include "repository/checksum.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct blob_digests {
    bool complete = false;  // every byte was folded in; false when the file could not be read back
    std::string md5;        // base64; empty when none was expected
    std::string xxh3;       // hex, see blob_digest.h

    // Whole, and of the expected MD5 when there is one.
    bool verified(const std::string& expected_md5) const
    {
        return complete && (expected_md5.empty() || md5 == expected_md5);
    }
};

class ordered_digest {
public:
    // Reads up to `size` bytes at `offset` into `data`; the count, or -1.
    using reader_fn = std::function<long(char* data, size_t size, uint64_t offset)>;

    // With `expected_md5` empty only the XXH3 is computed.
    ordered_digest(std::string expected_md5, reader_fn read_at);

    const std::string& expected_md5() const { return m_expected; }
    uint64_t hashed() const { return m_hashed; }
    // Folds in `size` bytes that continue the prefix, as they arrived.
    void feed(const char* data, size_t size);
    // Reads back and folds in what lies between the prefix and `available`,
    // at most `budget` bytes. False when the file cannot be read.
    bool catch_up(uint64_t available, uint64_t budget);
    // The digests of `size` bytes, reading back whatever is left first.
    // Spends the digest.
    blob_digests finish(uint64_t size);

private:
    std::string m_expected;
    reader_fn m_read_at;
    std::unique_ptr<md5_digest> m_md5;  // only when one is expected: it costs far more than the XXH3
    xxh3_digest m_xxh3;
    uint64_t m_hashed = 0;
    std::vector<char> m_buffer;
};
