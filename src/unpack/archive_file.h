#pragma once

#include "files/file_descriptor.h"
#include "unpack/archive_source.h"

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

// An archive's file as one thread reads it, with pread through a descriptor
// of its own: small reads are served from a read-ahead buffer, large ones go
// straight in. When the file's bytes are still arriving, every read waits
// for its bytes and fails once they will never land.
class archive_file {
public:
    // Throws std::runtime_error "Unable to find file <path>" when nothing is
    // at the source's path, "Unable to open ZIP archive <path>" when it cannot
    // be opened or its size is never known.
    explicit archive_file(const archive_source& source);

    uint64_t size() const { return m_size; }
    // The descriptor, for other reads of bytes wait_for said had landed.
    int descriptor() const { return m_fd.get(); }

    // Waits until [offset, offset + length) has landed; false when it lies
    // past the end of the file or will never land.
    bool wait_for(uint64_t offset, uint64_t length);
    // Reads exactly `length` bytes at `offset` into `data`; false when they
    // are not all there to read.
    bool read_exactly(uint64_t offset, char* data, size_t length);
    // Up to `length` bytes at `offset` (fewer only at the end of the file or
    // on a failure), through the read-ahead; valid until the next call.
    std::string_view read_ahead(uint64_t offset, size_t length);

private:
    // Reads up to `length` bytes at `offset`, retried when a signal cuts it short.
    ssize_t read_at(char* data, size_t length, uint64_t offset);

    file_descriptor m_fd;
    uint64_t m_size = 0;
    const arriving_file* m_arriving = nullptr;
    std::vector<char> m_ahead;
    uint64_t m_ahead_start = 0;
    size_t m_ahead_length = 0;
};
