#pragma once

#include <cstdint>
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

// Once the local header told where the data start: whether they end by `limit`.
bool data_fit(uint64_t data_start, uint64_t compressed_size, uint64_t limit);
