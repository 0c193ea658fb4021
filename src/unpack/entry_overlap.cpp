/*
 * Works out from central directory figures alone where each entry's data may end, gathering into
 * two vectors what check_overlaps_of reports through its callbacks.
 */
#include "unpack/entry_overlap.h"

#include "unpack/zip_format.h"

uint64_t least_entry_end(const entry_span& span)
{
    const uint64_t least = local_header_fixed_size;
    // The first test keeps the subtraction in the second from wrapping.
    if (span.local_header_offset > UINT64_MAX - least || span.compressed_size > UINT64_MAX - least - span.local_header_offset)
        return UINT64_MAX;
    return span.local_header_offset + least + span.compressed_size;
}

overlap_check check_overlaps(const std::vector<entry_span>& spans, uint64_t directory_start)
{
    overlap_check check;
    check.overlapping.assign(spans.size(), false);
    check.data_limits.assign(spans.size(), directory_start);
    check_overlaps_of(
        spans.size(), [&](size_t i) { return spans[i]; }, directory_start,
        [&](size_t i, uint64_t limit) { check.data_limits[i] = limit; },
        [&](size_t i) { check.overlapping[i] = true; });
    return check;
}

bool data_fit(uint64_t data_start, uint64_t compressed_size, uint64_t limit)
{
    // Subtracting only after the first test avoids wrapping: start 100, size 50, limit 140 gives
    // 50 <= 40, so false.
    return data_start <= limit && compressed_size <= limit - data_start;
}
