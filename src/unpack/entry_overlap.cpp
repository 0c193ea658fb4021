#include "unpack/entry_overlap.h"

#include "unpack/zip_format.h"

#include <algorithm>
#include <numeric>

namespace {

// The least an entry takes: a local header without name or extra field, and its data.
uint64_t least_end(const entry_span& span)
{
    const uint64_t least = local_header_fixed_size;
    if (span.local_header_offset > UINT64_MAX - least || span.compressed_size > UINT64_MAX - least - span.local_header_offset)
        return UINT64_MAX;
    return span.local_header_offset + least + span.compressed_size;
}

}  // namespace

overlap_check check_overlaps(const std::vector<entry_span>& spans, uint64_t directory_start)
{
    overlap_check check;
    check.overlapping.assign(spans.size(), false);
    check.data_limits.assign(spans.size(), directory_start);
    std::vector<size_t> order(spans.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return spans[a].local_header_offset < spans[b].local_header_offset; });
    // Group by group of entries at one offset: all but the first (in the
    // central directory) share its local header.
    for (size_t first = 0, next = 0; first < order.size(); first = next) {
        const uint64_t offset = spans[order[first]].local_header_offset;
        while (next < order.size() && spans[order[next]].local_header_offset == offset)
            ++next;
        // The next entry in the file is the first one at a greater offset.
        const bool before_next = next < order.size() && spans[order[next]].local_header_offset < directory_start;
        const uint64_t limit = before_next ? spans[order[next]].local_header_offset : directory_start;
        for (size_t k = first; k < next; ++k) {
            const size_t i = order[k];
            check.data_limits[i] = limit;
            if (k > first)
                check.overlapping[i] = true;
            if (least_end(spans[i]) > limit)
                check.overlapping[before_next ? std::max(i, order[next]) : i] = true;
        }
    }
    return check;
}

bool data_fit(uint64_t data_start, uint64_t compressed_size, uint64_t limit)
{
    return data_start <= limit && compressed_size <= limit - data_start;
}
