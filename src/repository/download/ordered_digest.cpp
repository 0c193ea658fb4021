/*
 * Folds a blob into its digests strictly in order, with `m_hashed` as both the count of bytes
 * taken and the offset of the next read. Bytes come through feed() or are read back by catch_up(),
 * and finish() reads the rest.
 */
#include "repository/download/ordered_digest.h"

#include <algorithm>

namespace {

constexpr size_t readback_size = size_t{256} * 1024;

}  // namespace

// `m_md5` tests the member because the parameter is already moved from; `m_expected` must stay
// declared before it.
ordered_digest::ordered_digest(std::string expected_md5, reader_fn read_at)
    : m_expected(std::move(expected_md5)), m_read_at(std::move(read_at)),
      m_md5(m_expected.empty() ? nullptr : std::make_unique<md5_digest>())
{
}

void ordered_digest::feed(const char* data, size_t size)
{
    if (m_md5)
        m_md5->update(data, size);
    m_xxh3.update(data, size);
    m_hashed += size;
}

// True also when the budget ran out first, so hashed() tells how far it got.
bool ordered_digest::catch_up(uint64_t available, uint64_t budget)
{
    while (m_hashed < available && budget > 0) {
        if (m_buffer.empty())
            m_buffer.resize(readback_size);
        const size_t want = static_cast<size_t>(std::min<uint64_t>({available - m_hashed, m_buffer.size(), budget}));
        const long n = m_read_at(m_buffer.data(), want, m_hashed);
        // Short reads just loop again, but 0 means the file ends before `available`.
        if (n <= 0)
            return false;
        feed(m_buffer.data(), static_cast<size_t>(n));
        budget -= static_cast<uint64_t>(n);
    }
    return true;
}

blob_digests ordered_digest::finish(uint64_t size)
{
    blob_digests digests;
    digests.complete = catch_up(size, UINT64_MAX) && m_hashed == size;
    if (!digests.complete)
        return digests;
    if (m_md5)
        digests.md5 = m_md5->base64_final();
    digests.xxh3 = m_xxh3.hex();
    return digests;
}
