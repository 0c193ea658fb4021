#pragma once

#include "files/arriving_file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Which entries of an archive whose bytes are still arriving have all their
// bytes in: each is let go as soon as the ranges that hold it have landed,
// whatever the order they land in. An entry's extent is [first, second) of
// the file; an empty one has nothing to wait for. Extents do not overlap
// (the central directory's overlap check sees to that).
class entry_arrival {
public:
    using extent_fn = std::function<byte_range(size_t index)>;

    // The `count` entries of `file`, entry i lying at extent_of(i) (asked
    // again as they are let go: it must stay the same).
    entry_arrival(const arriving_file& file, size_t count, extent_fn extent_of);

    // Appends the entries that have landed since the last call, each once;
    // true once every entry has, or the file is settled (see
    // arriving_file::settled): every entry not let yet may go then, its
    // reads telling whether it landed.
    bool release(std::vector<size_t>& released);

private:
    // The first position in m_order, at or after `position`, not let go.
    uint32_t unreleased_from(uint32_t position);

    const arriving_file& m_file;
    extent_fn m_extent_of;
    std::vector<uint32_t> m_order;  // the entries with something to wait for, by where they start
    std::vector<uint32_t> m_next;   // by position: itself while not let go, else a later position
    std::vector<size_t> m_empty;    // the entries with nothing to wait for, let go at the first call
};
