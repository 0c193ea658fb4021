#include "unpack/entry_arrival.h"

#include <algorithm>
#include <numeric>
#include <utility>

entry_arrival::entry_arrival(const arriving_file& file, size_t count, extent_fn extent_of)
    : m_file(file), m_extent_of(std::move(extent_of))
{
    for (size_t i = 0; i < count; ++i) {
        const byte_range extent = m_extent_of(i);
        if (extent.first >= extent.second)
            m_empty.push_back(i);
        else
            m_order.push_back(static_cast<uint32_t>(i));
    }
    const auto starts_before = [this](uint32_t a, uint32_t b) { return m_extent_of(a).first < m_extent_of(b).first; };
    // Archives list their entries in file order, mostly: then nothing moves.
    if (!std::is_sorted(m_order.begin(), m_order.end(), starts_before))
        std::sort(m_order.begin(), m_order.end(), starts_before);
    m_next.resize(m_order.size() + 1);
    std::iota(m_next.begin(), m_next.end(), uint32_t{0});
}

uint32_t entry_arrival::unreleased_from(uint32_t position)
{
    uint32_t found = position;
    while (m_next[found] != found)
        found = m_next[found];
    // Shortcuts for the next look: every position passed leads straight here.
    while (m_next[position] != found) {
        const uint32_t next = m_next[position];
        m_next[position] = found;
        position = next;
    }
    return found;
}

bool entry_arrival::release(std::vector<size_t>& released)
{
    released.insert(released.end(), m_empty.begin(), m_empty.end());
    m_empty.clear();
    if (m_file.settled())
        return true;
    const auto end = static_cast<uint32_t>(m_order.size());
    for (const byte_range& range : m_file.landed_ranges()) {
        // The first entry that starts in the range, then the ones after it
        // for as long as they end in it.
        const auto first = std::lower_bound(m_order.begin(), m_order.end(), range.first,
                                            [this](uint32_t entry, uint64_t at) { return m_extent_of(entry).first < at; });
        for (uint32_t at = unreleased_from(static_cast<uint32_t>(first - m_order.begin())); at < end;
             at = unreleased_from(at + 1)) {
            const byte_range extent = m_extent_of(m_order[at]);
            if (extent.second > range.second)
                break;
            released.push_back(m_order[at]);
            m_next[at] = at + 1;
        }
    }
    return unreleased_from(0) == end;
}
