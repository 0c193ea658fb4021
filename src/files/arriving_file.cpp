/*
 * Keeps a file's size, its landed ranges and three end flags under one mutex; every change wakes
 * all waiters, which then judge the state afresh. landed replaces the ranges as a whole instead of
 * adding to them, so it can notice that bytes told earlier are gone, and the file then stays
 * worthless for good. Lookups search the ranges by halves, which relies on merge_ranges having
 * left them sorted and disjoint.
 */
#include "files/arriving_file.h"

#include <algorithm>

namespace {

// The range of sorted, disjoint `ranges` that holds `offset`, or end().
std::vector<byte_range>::const_iterator holding(const std::vector<byte_range>& ranges, uint64_t offset)
{
    // Finds the first range that starts past `offset`; only the one before it can hold the offset.
    // With {0,10} and {20,30}, 25 steps back to {20,30} and is held, while 15 steps back to {0,10}
    // and is not.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                  [](uint64_t at, const byte_range& range) { return at < range.first; });
    if (after == ranges.begin())
        return ranges.end();
    --after;
    return offset < after->second ? after : ranges.end();
}

}  // namespace

std::vector<byte_range> merge_ranges(std::vector<byte_range> ranges)
{
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const byte_range& r) { return r.first >= r.second; }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end());
    std::vector<byte_range> merged;
    for (const auto& range : ranges) {
        // Touching ranges join too: {0,5} and {5,8} give {0,8}. The max keeps a range inside
        // another from shortening it: {0,10} and {2,4} stay {0,10}.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

void arriving_file::landed(uint64_t size, const std::vector<byte_range>& ranges)
{
    std::vector<byte_range> merged = merge_ranges(ranges);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_worthless || m_abandoned)
        return;
    bool kept = !m_size || *m_size == size;
    // Each range told before must lie within a single new one, which suffices because the new ones
    // are merged. {0,10} followed by {0,8} makes the file worthless.
    for (const auto& before : m_ranges) {
        const auto now = holding(merged, before.first);
        kept = kept && now != merged.end() && now->second >= before.second;
    }
    m_worthless = !kept;
    m_size = size;
    m_ranges = std::move(merged);
    m_changed.notify_all();
}

void arriving_file::discarded()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_ranges.empty() || m_size)  // a reader may have taken the size already
        m_worthless = true;
    m_size.reset();
    m_ranges.clear();
    m_changed.notify_all();
}

void arriving_file::complete()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_complete = m_size.has_value();
    m_abandoned = !m_complete;  // a size never told: nothing can be read
    m_changed.notify_all();
}

void arriving_file::abandon()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_abandoned = true;
    m_changed.notify_all();
}

// Call it with m_lock held. An empty stretch counts as covered, which lets wait_for(0, 0) end as
// soon as the size is known.
bool arriving_file::covered(uint64_t begin, uint64_t end) const
{
    if (m_complete)
        return true;
    if (begin >= end)
        return true;
    const auto range = holding(m_ranges, begin);
    return range != m_ranges.end() && range->second >= end;
}

bool arriving_file::wait_for(uint64_t offset, uint64_t length) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        if (m_abandoned || m_worthless)
            return false;
        if (m_size) {
            // Cut by subtraction, so that offset + length cannot overflow. With size 100, offset
            // 90 and length 50 give [90, 100); offset 120 gives an empty stretch, which is
            // covered.
            const uint64_t begin = std::min(offset, *m_size);
            const uint64_t end = begin + std::min(length, *m_size - begin);
            if (covered(begin, end))
                return true;
        }
        m_changed.wait(guard);
    }
}

std::optional<uint64_t> arriving_file::size() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_size;
}

uint64_t arriving_file::landed_from(uint64_t offset) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_complete && m_size)
        return std::max(offset, *m_size);
    const auto range = holding(m_ranges, offset);
    return range == m_ranges.end() ? offset : range->second;
}

uint64_t arriving_file::missing() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_size || m_complete)
        return 0;
    uint64_t in = 0;
    // Both ends are cut at the size: of 100 bytes, {0,30} and {90,120} count as 30 + 10, leaving
    // 60 missing.
    for (const auto& range : m_ranges)
        in += std::min(range.second, *m_size) - std::min(range.first, *m_size);
    return *m_size - in;
}

bool arriving_file::given_up() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_abandoned || m_worthless;
}

std::vector<byte_range> arriving_file::landed_ranges() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_complete && m_size)
        return {{0, *m_size}};
    return m_ranges;
}

bool arriving_file::settled() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_complete || m_abandoned || m_worthless;
}
