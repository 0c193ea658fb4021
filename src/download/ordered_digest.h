#pragma once

// The whole-blob MD5 over bytes that land out of order: it reads back and
// folds in the prefix of the file that has no gap, as far as it reaches.

#include "repository/checksum.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ordered_digest {
public:
    // Reads up to `size` bytes at `offset` into `data`; the count, or -1.
    using reader_fn = std::function<long(char* data, size_t size, uint64_t offset)>;

    ordered_digest(std::string expected_base64, reader_fn read_at);

    uint64_t hashed() const { return m_hashed; }
    // Reads back and folds in what lies between the prefix and `available`,
    // at most `budget` bytes. False when the file cannot be read.
    bool catch_up(uint64_t available, uint64_t budget);
    // Whether the digest over `size` bytes equals the expected one; reads
    // back whatever is left first. Spends the digest.
    bool matches(uint64_t size);

private:
    std::string m_expected;
    reader_fn m_read_at;
    md5_digest m_md5;
    uint64_t m_hashed = 0;
    std::vector<char> m_buffer;
};
