#include "unpack/entry_copy.h"

#include <bzlib.h>
#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Large writes: the kernel's cost is per call, and 8 KiB writes made most
// of an unpacking's system time.
constexpr size_t output_size = size_t{256} << 10;
constexpr size_t bzip2_input_size = size_t{64} << 10;
constexpr int method_bzip2 = 12;

struct bz_stream_guard {
    bz_stream stream{};
    bool live = false;
    ~bz_stream_guard()
    {
        if (live)
            BZ2_bzDecompressEnd(&stream);
    }
};

// One entry's output on its way to the file: whole buffers are written, and
// what the entry produces is held to its declared size before it goes
// anywhere, since a few bytes of bzip2 can decode to gigabytes.
class entry_output {
public:
    entry_output(int fd, const std::string& target, const archive_entry& entry, std::vector<char>& buffer,
                 const std::function<bool()>& abandoned)
        : m_fd(fd), m_target(target), m_entry(entry), m_buffer(buffer), m_abandoned(abandoned)
    {
    }
    char* space() { return m_buffer.data() + m_fill; }
    size_t room() const { return m_buffer.size() - m_fill; }

    // `n` more bytes stand at space(). Raw entries (bzip2) carry no CRC-32
    // check of minizip's: theirs is kept here.
    void produced(size_t n, bool raw)
    {
        if (m_abandoned && m_abandoned())
            throw std::runtime_error("Interrupted");
        if (n > m_entry.uncompressed_size - m_size)
            throw std::runtime_error("Failed to read file " + m_entry.name);
        if (raw)
            m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(space()), static_cast<uInt>(n));
        m_fill += n;
        m_size += n;
        if (m_fill == m_buffer.size())
            flush();
    }
    void flush()
    {
        for (size_t done = 0; m_fd >= 0 && done < m_fill;) {
            const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_fill - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("Failed to write file " + m_target);
            done += static_cast<size_t>(n);
        }
        m_fill = 0;
    }
    uint64_t size() const { return m_size; }
    uint32_t crc() const { return static_cast<uint32_t>(m_crc); }

private:
    int m_fd;
    const std::string& m_target;
    const archive_entry& m_entry;
    std::vector<char>& m_buffer;
    const std::function<bool()>& m_abandoned;
    size_t m_fill = 0;
    uint64_t m_size = 0;
    unsigned long m_crc = crc32(0, Z_NULL, 0);
};

// Stored and deflated entries: minizip inflates straight into the buffer,
// checks the CRC-32 and stops at the declared size.
void copy_read(zip_reader& reader, entry_output& out)
{
    for (;;) {
        const size_t n = reader.read(out.space(), out.room());
        if (n == 0)
            return;
        out.produced(n, false);
    }
}

// minizip is built without bzip2 here: the entry is read raw and decoded
// with libbz2 into the same bounded buffer.
void copy_bzip2(zip_reader& reader, entry_output& out, std::vector<char>& input, const std::string& entry_name)
{
    const auto read_error = [&] { return std::runtime_error("Failed to read file " + entry_name); };
    bz_stream_guard bz;
    if (BZ2_bzDecompressInit(&bz.stream, 0, 0) != BZ_OK)
        throw read_error();
    bz.live = true;
    input.resize(bzip2_input_size);
    for (;;) {
        const size_t n = reader.read(input.data(), input.size());
        if (n == 0)  // the data ended before the bzip2 stream did
            throw read_error();
        bz.stream.next_in = input.data();
        bz.stream.avail_in = static_cast<unsigned>(n);
        do {
            const size_t room = out.room();
            bz.stream.next_out = out.space();
            bz.stream.avail_out = static_cast<unsigned>(room);
            const int rc = BZ2_bzDecompress(&bz.stream);
            if (rc != BZ_OK && rc != BZ_STREAM_END)
                throw read_error();
            const bool full = bz.stream.avail_out == 0;
            out.produced(room - bz.stream.avail_out, true);
            if (rc == BZ_STREAM_END)
                return;
            if (!full && bz.stream.avail_in == 0)
                break;
        } while (true);
    }
}

}  // namespace

void copy_entry(zip_reader& reader, const archive_entry& entry, int fd, const std::string& target,
                entry_buffers& buffers, const std::function<bool()>& abandoned)
{
    buffers.output.resize(output_size);
    entry_output out(fd, target, entry, buffers.output, abandoned);
    const bool raw = entry.method == method_bzip2;
    if (raw)
        copy_bzip2(reader, out, buffers.input, entry.name);
    else
        copy_read(reader, out);
    out.flush();
    const bool crc_checked = reader.close_entry();
    if (!crc_checked || out.size() != entry.uncompressed_size || (raw && out.crc() != entry.crc))
        throw std::runtime_error("Failed to read file " + entry.name);
}
