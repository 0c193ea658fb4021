#include "unpack/entry_copy.h"

#include "files/file_descriptor.h"
#include "text/explained_error.h"
#include "unpack/deflate64.h"
#include "unpack/entry_methods.h"
#include "unpack/entry_names.h"

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Large writes: the kernel's cost is per call, and 8 KiB writes made most
// of an unpacking's system time.
constexpr size_t output_size = size_t{256} << 10;
// Pieces of an entry's data, each read through the archive's read-ahead.
constexpr size_t input_piece = size_t{256} << 10;
constexpr size_t bzip2_input_piece = size_t{64} << 10;
broken_entry_data read_error(const archive_entry& entry)
{
    return broken_entry_data("Failed to read file " + shown_entry_name(entry));
}

// One entry's data as stored, in pieces of the archive's read-ahead.
class entry_input {
public:
    entry_input(archive_file& file, const archive_entry& entry, uint64_t start)
        : m_file(file), m_entry(entry), m_at(start), m_left(entry.compressed_size)
    {
    }
    uint64_t left() const { return m_left; }
    // The next piece of at most `most` bytes; empty once all were read.
    std::string_view next(size_t most)
    {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(most, m_left));
        if (length == 0)
            return {};
        const std::string_view piece = m_file.read_ahead(m_at, length);
        if (piece.size() != length)  // past the end of the file, or never landed
            throw read_error(m_entry);
        m_at += length;
        m_left -= length;
        return piece;
    }

private:
    archive_file& m_file;
    const archive_entry& m_entry;
    uint64_t m_at;
    uint64_t m_left;
};

// One entry's output on its way to the sink: whole buffers are written, and
// what the entry produces is held to its declared size before it goes
// anywhere, since a few bytes of deflate or bzip2 can decode to gigabytes.
class entry_output {
public:
    entry_output(const entry_sink& sink, const archive_entry& entry, std::vector<char>& buffer,
                 const std::function<bool()>& abandoned)
        : m_sink(sink), m_entry(entry), m_buffer(buffer), m_abandoned(abandoned)
    {
    }
    char* space() { return m_buffer.data() + m_fill; }
    size_t room() const { return m_buffer.size() - m_fill; }

    // `n` more bytes stand at space(); `crc` when the decoder keeps no CRC-32 of its own.
    void produced(size_t n, bool crc)
    {
        admit(space(), n, crc);
        m_fill += n;
        if (m_fill == m_buffer.size())
            flush();
    }
    // `n` bytes at `data`, outside the buffer (stored data in the read-ahead):
    // written from there. A kernel copy from the archive (copy_file_range)
    // measured slower: the bytes are read for their CRC-32 anyway, and stored
    // data never sit on block boundaries that a file system could share.
    void pass(const char* data, size_t n)
    {
        admit(data, n, true);
        flush();
        emit(data, n);
    }
    void flush()
    {
        emit(m_buffer.data(), m_fill);
        m_fill = 0;
    }
    uint64_t size() const { return m_size; }
    uint32_t crc() const { return m_crc; }

    void check_stop() const
    {
        if (m_abandoned && m_abandoned())
            throw std::runtime_error("Interrupted");
    }

private:
    void admit(const char* data, size_t n, bool crc)
    {
        check_stop();
        if (n > m_entry.uncompressed_size - m_size)
            throw read_error(m_entry);
        if (crc)
            m_crc = crc32_gzip_refl(m_crc, reinterpret_cast<const unsigned char*>(data), n);
        m_size += n;
    }
    void emit(const char* data, size_t n)
    {
        if (m_sink.kept)
            m_sink.kept->append(data, n);
        if (m_sink.fd >= 0 && !write_all(m_sink.fd, data, n))
            throw explained_error("Failed to write file " + m_sink.target, std::strerror(errno));
    }

    const entry_sink& m_sink;
    const archive_entry& m_entry;
    std::vector<char>& m_buffer;
    const std::function<bool()>& m_abandoned;
    size_t m_fill = 0;
    uint64_t m_size = 0;
    uint32_t m_crc = 0;
};

struct bz_stream_guard {
    bz_stream stream{};
    bool live = false;
    ~bz_stream_guard()
    {
        if (live)
            BZ2_bzDecompressEnd(&stream);
    }
};

void copy_stored(entry_input& in, entry_output& out)
{
    for (std::string_view piece = in.next(input_piece); !piece.empty(); piece = in.next(input_piece))
        out.pass(piece.data(), piece.size());
}

// Raw deflate through ISA-L, which keeps the CRC-32 of what it produces.
uint32_t copy_deflated(inflate_state& state, entry_input& in, entry_output& out, const archive_entry& entry)
{
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;
    for (;;) {
        if (state.avail_in == 0 && in.left() > 0) {
            const std::string_view piece = in.next(input_piece);
            state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(piece.data()));
            state.avail_in = static_cast<uint32_t>(piece.size());
        }
        const size_t room = out.room();
        const uint32_t input_before = state.avail_in;
        state.next_out = reinterpret_cast<uint8_t*>(out.space());
        state.avail_out = static_cast<uint32_t>(room);
        const int rc = isal_inflate(&state);
        if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW)
            throw read_error(entry);
        const size_t produced = room - state.avail_out;
        out.produced(produced, false);
        if (state.block_state == ISAL_BLOCK_FINISH)
            return state.crc;
        // Nothing more came of what there is: the data end before the stream does.
        if (produced == 0 && state.avail_in == input_before && (state.avail_in > 0 || in.left() == 0))
            throw read_error(entry);
    }
}

// bzip2 through libbz2, into the same bounded buffer.
void copy_bzip2(entry_input& in, entry_output& out, const archive_entry& entry)
{
    bz_stream_guard bz;
    if (BZ2_bzDecompressInit(&bz.stream, 0, 0) != BZ_OK)
        throw read_error(entry);
    bz.live = true;
    for (;;) {
        const std::string_view piece = in.next(bzip2_input_piece);
        if (piece.empty())  // the data ended before the bzip2 stream did
            throw read_error(entry);
        bz.stream.next_in = const_cast<char*>(piece.data());
        bz.stream.avail_in = static_cast<unsigned>(piece.size());
        do {
            const size_t room = out.room();
            bz.stream.next_out = out.space();
            bz.stream.avail_out = static_cast<unsigned>(room);
            const int rc = BZ2_bzDecompress(&bz.stream);
            if (rc != BZ_OK && rc != BZ_STREAM_END)
                throw read_error(entry);
            const bool full = bz.stream.avail_out == 0;
            out.produced(room - bz.stream.avail_out, true);
            if (rc == BZ_STREAM_END)
                return;
            if (!full && bz.stream.avail_in == 0)
                break;
        } while (true);
    }
}

// Deflate64 through the decoder of velkin's own, which hands on whole
// buffers: they are written from there. The stop is asked at every piece of
// input too, as a stream may take long to make its first buffer.
void copy_deflate64(deflate64_decoder& decoder, entry_input& in, entry_output& out, const archive_entry& entry)
{
    const bool whole = decoder.decode(
        [&] {
            out.check_stop();
            return in.next(input_piece);
        },
        [&](const char* data, size_t n) { out.pass(data, n); });
    if (!whole)
        throw read_error(entry);
}

}  // namespace

struct entry_decoder::state {
    std::vector<char> output;
    std::unique_ptr<inflate_state> inflate;  // about 70 KiB: made for the first deflated entry
    std::unique_ptr<deflate64_decoder> deflate64;  // about 400 KiB: made for the first Deflate64 entry
};

entry_decoder::entry_decoder() : m(std::make_unique<state>()) {}

entry_decoder::~entry_decoder() = default;

void entry_decoder::decode(archive_file& archive, const archive_entry& entry, uint64_t data_start,
                           const entry_sink& sink, const std::function<bool()>& abandoned)
{
    m->output.resize(output_size);
    entry_input in(archive, entry, data_start);
    entry_output out(sink, entry, m->output, abandoned);
    uint32_t crc = 0;
    if (entry.method == method_deflated) {
        if (!m->inflate)
            m->inflate = std::make_unique<inflate_state>();
        crc = copy_deflated(*m->inflate, in, out, entry);
    } else {
        if (entry.method == method_deflate64) {
            if (!m->deflate64)
                m->deflate64 = std::make_unique<deflate64_decoder>();
            copy_deflate64(*m->deflate64, in, out, entry);
        } else if (entry.method == method_bzip2) {
            copy_bzip2(in, out, entry);
        } else {
            copy_stored(in, out);
        }
        crc = out.crc();
    }
    out.flush();
    if (out.size() != entry.uncompressed_size || crc != entry.crc)
        throw read_error(entry);
}
