#include "unpack/zip_reader.h"

#include "files/arriving_file.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t name_buffer_size = 4096;
constexpr size_t read_ahead_size = size_t{256} << 10;
constexpr int method_stored = 0;
constexpr int method_bzip2 = 12;

// The archive file as minizip's I/O layer sees it. minizip seeks before
// every read of 16 KiB or less; here a seek only moves a number, and reads
// are served from one buffer filled by pread.
struct pread_file {
    int fd = -1;
    uint64_t size = 0;
    uint64_t position = 0;
    std::vector<char> ahead;
    uint64_t ahead_start = 0;
    size_t ahead_length = 0;
    bool failed = false;
    const arriving_file* arriving = nullptr;

    // How many of `wanted` bytes at `at` may be read now, at least `needed`
    // of them (cut at the end of the file); 0 with `failed` set when they
    // will never land.
    size_t readable(uint64_t at, size_t needed, size_t wanted)
    {
        if (!arriving)
            return wanted;
        if (!arriving->wait_for(at, needed)) {
            failed = true;
            return 0;
        }
        const uint64_t landed = arriving->landed_from(at) - at;
        return static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(wanted, landed), std::min(needed, wanted)));
    }

    // Reads at `at` into `data`, retried when a signal cuts it short.
    ssize_t read_at(char* data, size_t length, uint64_t at)
    {
        for (;;) {
            const ssize_t n = ::pread(fd, data, length, static_cast<off_t>(at));
            if (n >= 0 || errno != EINTR) {
                failed = failed || n < 0;
                return n;
            }
        }
    }
};

voidpf ZCALLBACK open_file(voidpf opaque, const void* filename, int)
{
    const auto& source = *static_cast<const archive_source*>(opaque);
    const int fd = source.fd >= 0 ? ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0)
                                  : ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    const bool sized = source.arriving ? source.arriving->wait_for(0, 0) : fd >= 0 && ::fstat(fd, &info) == 0;
    if (fd < 0 || !sized) {
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    auto* file = new pread_file;
    file->fd = fd;
    file->arriving = source.arriving;
    file->size = source.arriving ? source.arriving->size().value_or(0) : static_cast<uint64_t>(info.st_size);
    return file;
}

uLong ZCALLBACK read_file(voidpf, voidpf stream, void* buffer, uLong size)
{
    auto& file = *static_cast<pread_file*>(stream);
    char* out = static_cast<char*>(buffer);
    uLong done = 0;
    while (done < size) {
        const uint64_t ahead_end = file.ahead_start + file.ahead_length;
        if (file.position >= file.ahead_start && file.position < ahead_end) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, ahead_end - file.position));
            std::copy_n(file.ahead.data() + (file.position - file.ahead_start), n, out + done);
            done += n;
            file.position += n;
            continue;
        }
        ssize_t n;
        if (size - done >= read_ahead_size) {  // large enough to go straight in
            const size_t length = file.readable(file.position, size - done, size - done);
            n = length == 0 ? -1 : file.read_at(out + done, length, file.position);
            if (n > 0) {
                done += static_cast<uLong>(n);
                file.position += static_cast<uint64_t>(n);
            }
        } else {
            // Ahead only as far as the bytes have landed: a later read must
            // not be served what stood there before.
            file.ahead.resize(read_ahead_size);
            const size_t length = file.readable(file.position, size - done, file.ahead.size());
            n = length == 0 ? -1 : file.read_at(file.ahead.data(), length, file.position);
            file.ahead_start = file.position;
            file.ahead_length = n > 0 ? static_cast<size_t>(n) : 0;
        }
        if (n <= 0)
            break;
    }
    return done;
}

uLong ZCALLBACK write_file(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK tell_file(voidpf, voidpf stream)
{
    return static_cast<pread_file*>(stream)->position;
}

long ZCALLBACK seek_file(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto& file = *static_cast<pread_file*>(stream);
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: file.position = offset; return 0;
    case ZLIB_FILEFUNC_SEEK_CUR: file.position += offset; return 0;
    case ZLIB_FILEFUNC_SEEK_END: file.position = file.size + offset; return 0;
    default: return -1;
    }
}

int ZCALLBACK close_file(voidpf, voidpf stream)
{
    auto* file = static_cast<pread_file*>(stream);
    ::close(file->fd);
    delete file;
    return 0;
}

int ZCALLBACK file_error(voidpf, voidpf stream)
{
    return static_cast<pread_file*>(stream)->failed ? -1 : 0;
}

// minizip cannot open an archive whose end record sits at offset 0, which
// is exactly what an archive without entries looks like.
bool is_empty_archive(archive_source& source)
{
    auto* file = static_cast<pread_file*>(open_file(&source, source.path.c_str(), 0));
    if (!file)
        return false;
    unsigned char record[22];
    const bool whole = file->readable(0, sizeof record, sizeof record) == sizeof record &&
                       file->read_at(reinterpret_cast<char*>(record), sizeof record, 0) == sizeof record;
    close_file(nullptr, file);
    static const unsigned char signature[] = {'P', 'K', 5, 6};
    const auto zero = [&](size_t at) { return record[at] == 0 && record[at + 1] == 0; };
    return whole && std::equal(signature, signature + 4, record) && zero(8) && zero(10);
}

}  // namespace

struct zip_reader::state {
    archive_source source;  // minizip's I/O layer reads it as its opaque pointer
    std::string archive_path;
    unzFile zip = nullptr;
    uint64_t entries = 0;
    uint64_t records_read = 0;
    bool entry_open = false;
    std::string open_name;

    ~state()
    {
        if (entry_open)
            unzCloseCurrentFile(zip);
        if (zip)
            unzClose(zip);
    }
};

zip_reader::zip_reader(const fs::path& archive) : zip_reader(archive_source{archive}) {}

zip_reader::zip_reader(const archive_source& source) : m(std::make_unique<state>())
{
    m->source = source;
    m->archive_path = source.path.string();
    if (source.fd < 0 && !fs::exists(source.path))
        throw std::runtime_error("Unable to find file " + m->archive_path);
    zlib_filefunc64_def functions{open_file,  read_file,  write_file, tell_file,
                                  seek_file,  close_file, file_error, &m->source};
    m->zip = unzOpen2_64(m->source.path.c_str(), &functions);
    if (!m->zip && is_empty_archive(m->source))
        return;
    if (!m->zip)
        throw std::runtime_error("Unable to open ZIP archive " + m->archive_path);
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(m->zip, &global) != UNZ_OK)
        throw std::runtime_error("Unable to retreive archive informations from archive " + m->archive_path);
    m->entries = global.number_entry;
}

zip_reader::~zip_reader() = default;

uint64_t zip_reader::entry_count() const
{
    return m->entries;
}

archive_entry zip_reader::next_entry()
{
    if (m->records_read > 0 && unzGoToNextFile(m->zip) != UNZ_OK)
        throw std::runtime_error("Unable to go to next file");
    ++m->records_read;

    unz_file_info64 info{};
    std::vector<char> name(name_buffer_size);
    const auto read_info = [&] {
        if (unzGetCurrentFileInfo64(m->zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                    0) != UNZ_OK)
            throw std::runtime_error("Unable to retreive file informations from archive " + m->archive_path);
    };
    read_info();
    // minizip leaves a name that fills the buffer unterminated; read it again
    // into a buffer one byte longer than the stored length.
    if (info.size_filename >= name.size()) {
        name.assign(info.size_filename + 1, '\0');
        read_info();
    }
    unz64_file_pos position{};
    if (unzGetFilePos64(m->zip, &position) != UNZ_OK)
        throw std::runtime_error("Unable to retreive file informations from archive " + m->archive_path);

    archive_entry entry;
    entry.name = name.data();
    entry.record_offset = position.pos_in_zip_directory;
    entry.number = position.num_of_file;
    entry.uncompressed_size = info.uncompressed_size;
    entry.crc = static_cast<uint32_t>(info.crc);
    entry.method = static_cast<int>(info.compression_method);
    entry.encrypted = (info.flag & 1) != 0;
    return entry;
}

void zip_reader::open_entry(const archive_entry& entry)
{
    close_entry();
    m->open_name = entry.name;
    const bool known_method = entry.method == method_stored || entry.method == Z_DEFLATED || entry.method == method_bzip2;
    const unz64_file_pos position{entry.record_offset, entry.number};
    int opened = UNZ_BADZIPFILE;
    if (!entry.encrypted && known_method && m->zip && unzGoToFilePos64(m->zip, &position) == UNZ_OK) {
        int raw_method = 0, level = 0;
        opened = entry.method == method_bzip2 ? unzOpenCurrentFile2(m->zip, &raw_method, &level, 1)
                                              : unzOpenCurrentFile(m->zip);
    }
    if (opened != UNZ_OK)
        throw std::runtime_error("Unable to open file " + entry.name);
    m->entry_open = true;
}

size_t zip_reader::read(char* data, size_t size)
{
    const int n = unzReadCurrentFile(m->zip, data, static_cast<unsigned>(std::min<size_t>(size, INT32_MAX)));
    if (n < 0)
        throw std::runtime_error("Failed to read file " + m->open_name);
    return static_cast<size_t>(n);
}

bool zip_reader::close_entry()
{
    if (!m->entry_open)
        return true;
    m->entry_open = false;
    return unzCloseCurrentFile(m->zip) != UNZ_CRCERROR;
}
