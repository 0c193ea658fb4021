#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

// Where one entry lies in the archive, as the central directory says.
struct entry_span {
    uint64_t local_header_offset = 0;
    uint64_t compressed_size = 0;
};

// What the central directory alone shows of entries whose data overlap:
// two entries over one local header, a local header too close to the next
// to hold its own header and data, or an entry reaching into the central
// directory. Of two entries in the way of each other, the later in the
// central directory is the overlapping one. Each entry's data must end by
// its limit: the next local header in the file, or the central directory.
struct overlap_check {
    std::vector<bool> overlapping;
    std::vector<uint64_t> data_limits;
};
overlap_check check_overlaps(const std::vector<entry_span>& spans, uint64_t directory_start);

// The same over `count` entries kept elsewhere, without a copy of them:
// span_of(i) tells where entry i lies; set_limit(i, limit) and
// mark_overlapping(i) are told what the check finds. Entries are taken in
// file order through one index of 4 bytes each (so at most 2^32 - 1 of them).
template <typename span_of_t, typename set_limit_t, typename mark_overlapping_t>
void check_overlaps_of(size_t count, const span_of_t& span_of, uint64_t directory_start, const set_limit_t& set_limit,
                       const mark_overlapping_t& mark_overlapping);

// Once the local header told where the data start: whether they end by `limit`.
bool data_fit(uint64_t data_start, uint64_t compressed_size, uint64_t limit);

// The least an entry takes: a local header without name or extra field, and
// its data; UINT64_MAX when that would not fit in 64 bits.
uint64_t least_entry_end(const entry_span& span);

template <typename span_of_t, typename set_limit_t, typename mark_overlapping_t>
void check_overlaps_of(size_t count, const span_of_t& span_of, uint64_t directory_start, const set_limit_t& set_limit,
                       const mark_overlapping_t& mark_overlapping)
{
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), uint32_t{0});
    const auto offset_of = [&](uint32_t i) { return span_of(i).local_header_offset; };
    // Archives list their entries in file order, mostly: then nothing moves.
    bool sorted = true;
    for (size_t k = 1; k < count && sorted; ++k)
        sorted = offset_of(order[k - 1]) <= offset_of(order[k]);
    if (!sorted)
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return offset_of(a) < offset_of(b); });
    // Group by group of entries at one offset: all but the first (in the
    // central directory) share its local header.
    for (size_t first = 0, next = 0; first < count; first = next) {
        const uint64_t offset = offset_of(order[first]);
        while (next < count && offset_of(order[next]) == offset)
            ++next;
        // The next entry in the file is the first one at a greater offset.
        const bool before_next = next < count && offset_of(order[next]) < directory_start;
        const uint64_t limit = before_next ? offset_of(order[next]) : directory_start;
        for (size_t k = first; k < next; ++k) {
            const uint32_t i = order[k];
            set_limit(i, limit);
            if (k > first)
                mark_overlapping(i);
            if (least_entry_end(span_of(i)) > limit)
                mark_overlapping(before_next ? std::max(i, order[next]) : i);
        }
    }
}
