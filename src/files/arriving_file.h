#pragma once

// A file whose bytes land in ranges while others read it: what has landed,
// told by the thread that writes, and waits for the threads that read.
// Readers must read only what wait_for said had landed.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// [first, second): landed bytes from first up to (not including) second.
using byte_range = std::pair<uint64_t, uint64_t>;

class arriving_file {
public:
    // The file's size and every range of it that holds its bytes now. A
    // range that was told before and is no longer covered, or another size,
    // means the bytes read so far may be gone: the file turns worthless.
    void landed(uint64_t size, const std::vector<byte_range>& ranges);
    // What the file held was thrown away; worthless when its size had been
    // told (a reader may have taken it) or any of it had landed.
    void discarded();
    // Every byte is in: waits end at once.
    void complete();
    // Nothing more will land: waits end, saying no.
    void abandon();

    // Waits until the file's size is known and [offset, offset + length)
    // (cut at the size) has landed; false once the file is abandoned or
    // worthless.
    bool wait_for(uint64_t offset, uint64_t length) const;
    // The size, once known (wait_for(0, 0) waits for it).
    std::optional<uint64_t> size() const;
    // Where the landed bytes that run without a gap from `offset` end
    // (`offset` itself when the byte there has not landed).
    uint64_t landed_from(uint64_t offset) const;
    // Bytes not landed yet; 0 while the size is unknown.
    uint64_t missing() const;
    // Abandoned, or worthless: no wait will say yes again.
    bool given_up() const;
    // Every range that has landed now, merged, in order; once the file is
    // complete, the whole of it. Nothing more will land once settled().
    std::vector<byte_range> landed_ranges() const;
    // Complete, abandoned or worthless: what has landed will change no more
    // (or no longer counts).
    bool settled() const;

private:
    bool covered(uint64_t begin, uint64_t end) const;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::optional<uint64_t> m_size;
    std::vector<byte_range> m_ranges;  // sorted, disjoint
    bool m_complete = false;
    bool m_abandoned = false;
    bool m_worthless = false;
};

// The ranges joined where they touch or overlap, in order; empty ones dropped.
std::vector<byte_range> merge_ranges(std::vector<byte_range> ranges);
