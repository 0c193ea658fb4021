/*
 * Folds a file whose bytes land out of order into one MD5, by reading its gap-free prefix back in
 * order from where the last call stopped.
 */
#include "download/ordered_digest.h"

#include <algorithm>

namespace {

constexpr size_t readback_size = size_t{256} * 1024;

}  // namespace

ordered_digest::ordered_digest(std::string expected_base64, reader_fn read_at)
    : m_expected(std::move(expected_base64)), m_read_at(std::move(read_at))
{
}

bool ordered_digest::catch_up(uint64_t available, uint64_t budget)
{
    while (m_hashed < available && budget > 0) {
        if (m_buffer.empty())
            m_buffer.resize(readback_size);
        const size_t want = static_cast<size_t>(std::min<uint64_t>({available - m_hashed, m_buffer.size(), budget}));
        const long n = m_read_at(m_buffer.data(), want, m_hashed);
        // An early end of file fails too, or the loop would never end.
        if (n <= 0)
            return false;
        m_md5.update(m_buffer.data(), static_cast<size_t>(n));
        m_hashed += static_cast<uint64_t>(n);
        budget -= static_cast<uint64_t>(n);
    }
    return true;
}

bool ordered_digest::matches(uint64_t size)
{
    // False as well when an earlier catch_up went past `size`.
    return catch_up(size, UINT64_MAX) && m_hashed == size && m_md5.base64_final() == m_expected;
}
