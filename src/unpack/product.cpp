#include "unpack/product.h"

#include <bzlib.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr size_t name_buffer_size = 4096;
constexpr size_t copy_buffer_size = 8192;
constexpr int method_stored = 0;
constexpr int method_deflated = Z_DEFLATED;
constexpr int method_bzip2 = 12;

struct unz_deleter {
    void operator()(void* handle) const { unzClose(handle); }
};
using unz_ptr = std::unique_ptr<void, unz_deleter>;

struct file_deleter {
    void operator()(FILE* file) const { (void)std::fclose(file); }  // only on a way out that already failed
};
using file_ptr = std::unique_ptr<FILE, file_deleter>;

// Closes the current entry on every way out unless close() already did.
class open_entry {
public:
    explicit open_entry(unzFile archive) : m_archive(archive) {}
    open_entry(const open_entry&) = delete;
    open_entry& operator=(const open_entry&) = delete;
    ~open_entry()
    {
        if (m_archive)
            unzCloseCurrentFile(m_archive);
    }
    int close()
    {
        int rc = unzCloseCurrentFile(m_archive);
        m_archive = nullptr;
        return rc;
    }

private:
    unzFile m_archive;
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

// Writes one entry's output and keeps the running CRC-32 and size. Output
// past the size the central directory declares is refused before it is
// written: a few bytes of bzip2 can decode to gigabytes.
class entry_writer {
public:
    entry_writer(FILE* file, const std::string& path, const std::string& entry_name, uint64_t declared_size,
                 const std::function<bool()>& stop)
        : m_file(file), m_path(path), m_entry_name(entry_name), m_declared_size(declared_size), m_stop(stop)
    {
    }
    void write(const char* data, size_t size)
    {
        if (size == 0)
            return;
        if (m_stop && ++m_writes % 128 == 0 && m_stop())  // about every MiB
            throw std::runtime_error("Interrupted");
        if (size > m_declared_size - m_size)
            throw std::runtime_error("Failed to read file " + m_entry_name);
        if (std::fwrite(data, 1, size, m_file) != size)
            throw std::runtime_error("Failed to write file " + m_path);
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        m_size += size;
    }
    unsigned long crc() const { return m_crc; }
    uint64_t size() const { return m_size; }

private:
    FILE* m_file;
    const std::string& m_path;
    const std::string& m_entry_name;
    uint64_t m_declared_size;
    const std::function<bool()>& m_stop;
    unsigned m_writes = 0;
    unsigned long m_crc = crc32(0, Z_NULL, 0);
    uint64_t m_size = 0;
};

std::string read_entry_name(unzFile archive, unz_file_info64& info, const std::string& archive_path)
{
    std::vector<char> name(name_buffer_size);
    auto read_info = [&] {
        if (unzGetCurrentFileInfo64(archive, &info, name.data(), static_cast<uLong>(name.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK)
            throw std::runtime_error("Unable to retreive file informations from archive " + archive_path);
    };
    read_info();
    // minizip leaves a name that fills the buffer unterminated; read it again
    // into a buffer one byte longer than the stored length.
    if (info.size_filename >= name.size()) {
        name.assign(info.size_filename + 1, '\0');
        read_info();
    }
    return std::string(name.data());
}

// Inflating entries go through minizip, which also checks their CRC-32 and
// stops at the declared size.
void copy_inflated(unzFile archive, entry_writer& out, const std::string& entry_name)
{
    char buffer[copy_buffer_size];
    for (;;) {
        int n = unzReadCurrentFile(archive, buffer, sizeof buffer);
        if (n < 0)
            throw std::runtime_error("Failed to read file " + entry_name);
        if (n == 0)
            return;
        out.write(buffer, static_cast<size_t>(n));
    }
}

// minizip is built without bzip2 here: the entry is opened raw and decoded
// with libbz2, through the same bounded buffers.
void copy_bzip2(unzFile archive, entry_writer& out, const std::string& entry_name)
{
    const auto read_error = [&] { return std::runtime_error("Failed to read file " + entry_name); };
    bz_stream_guard bz;
    if (BZ2_bzDecompressInit(&bz.stream, 0, 0) != BZ_OK)
        throw read_error();
    bz.live = true;

    char input[copy_buffer_size];
    char output[copy_buffer_size];
    for (;;) {
        int n = unzReadCurrentFile(archive, input, sizeof input);
        if (n <= 0)  // an error, or the data ended before the bzip2 stream did
            throw read_error();
        bz.stream.next_in = input;
        bz.stream.avail_in = static_cast<unsigned>(n);
        do {
            bz.stream.next_out = output;
            bz.stream.avail_out = sizeof output;
            int rc = BZ2_bzDecompress(&bz.stream);
            if (rc != BZ_OK && rc != BZ_STREAM_END)
                throw read_error();
            out.write(output, sizeof output - bz.stream.avail_out);
            if (rc == BZ_STREAM_END)
                return;
        } while (bz.stream.avail_in > 0 || bz.stream.avail_out == 0);
    }
}

// minizip cannot open an archive whose end record sits at offset 0, which
// is exactly what an archive without entries looks like.
bool is_empty_archive(const fs::path& archive)
{
    file_ptr file(std::fopen(archive.c_str(), "rb"));
    unsigned char record[22];
    if (!file || std::fread(record, 1, sizeof record, file.get()) != sizeof record)
        return false;
    static const unsigned char signature[] = {'P', 'K', 5, 6};
    const auto zero = [&](size_t at) { return record[at] == 0 && record[at + 1] == 0; };
    return std::equal(signature, signature + 4, record) && zero(8) && zero(10);
}

// The open archive and its entry count; a null handle for an archive
// without entries.
unz_ptr open_archive(const fs::path& archive, uint64_t& entries)
{
    const std::string archive_path = archive.string();
    entries = 0;
    if (!fs::exists(archive))
        throw std::runtime_error("Unable to find file " + archive_path);

    unz_ptr handle(unzOpen64(archive.c_str()));
    if (!handle && is_empty_archive(archive))
        return handle;
    if (!handle)
        throw std::runtime_error("Unable to open ZIP archive " + archive_path);

    unz_global_info64 global{};
    if (unzGetGlobalInfo64(handle.get(), &global) != UNZ_OK)
        throw std::runtime_error("Unable to retreive archive informations from archive " + archive_path);
    entries = global.number_entry;
    return handle;
}

// Entries whose name ends in "/" or "/." are folders: nothing is written for them.
bool is_folder_entry(const std::string& entry_name)
{
    const fs::path last = fs::path(entry_name).filename();
    return last.empty() || last == ".";
}

void go_to_next_entry(unzFile zip)
{
    if (unzGoToNextFile(zip) != UNZ_OK)
        throw std::runtime_error("Unable to go to next file");
}

}  // namespace

bool is_contained_relative_name(const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

uint64_t unpacked_size(fs::path archive)
{
    uint64_t entries = 0;
    const unz_ptr handle = open_archive(archive, entries);
    uint64_t total = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        if (i > 0)
            go_to_next_entry(handle.get());
        unz_file_info64 info{};
        if (is_folder_entry(read_entry_name(handle.get(), info, archive.string())))
            continue;
        // Declared sizes are the archive's word: a hostile one must not wrap the sum.
        total += std::min<uint64_t>(info.uncompressed_size, UINT64_MAX - total);
    }
    return total;
}

std::vector<fs::path> product_unzip(fs::path archive, fs::path destination, const std::function<bool()>& stop)
{
    const std::string archive_path = archive.string();
    uint64_t entries = 0;
    const unz_ptr handle = open_archive(archive, entries);
    unzFile zip = handle.get();

    std::vector<fs::path> written;
    std::string prefix = destination.native();
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';

    for (uint64_t i = 0; i < entries; ++i) {
        if (stop && stop())
            throw std::runtime_error("Interrupted");
        if (i > 0)
            go_to_next_entry(zip);
        unz_file_info64 info{};
        const std::string entry_name = read_entry_name(zip, info, archive_path);
        if (!is_contained_relative_name(entry_name))
            throw std::runtime_error("Refusing archive entry outside the destination: " + entry_name);

        const fs::path target(prefix + entry_name);
        std::error_code ignored;
        fs::create_directories(target.parent_path(), ignored);
        if (is_folder_entry(entry_name))
            continue;

        const int method = static_cast<int>(info.compression_method);
        const bool encrypted = (info.flag & 1) != 0;
        const bool known_method = method == method_stored || method == method_deflated || method == method_bzip2;
        int opened = UNZ_BADZIPFILE;
        if (!encrypted && known_method) {
            int raw_method = 0, level = 0;
            opened = method == method_bzip2 ? unzOpenCurrentFile2(zip, &raw_method, &level, 1)
                                            : unzOpenCurrentFile(zip);
        }
        if (opened != UNZ_OK)
            throw std::runtime_error("Unable to open file " + entry_name);
        open_entry entry(zip);

        file_ptr file(std::fopen(target.c_str(), "ab"));
        if (!file)
            throw std::runtime_error("Unable to open destination file " + destination.string());

        const std::string target_path = target.string();
        entry_writer out(file.get(), target_path, entry_name, info.uncompressed_size, stop);
        if (method == method_bzip2)
            copy_bzip2(zip, out, entry_name);
        else
            copy_inflated(zip, out, entry_name);

        if (std::fclose(file.release()) != 0)
            throw std::runtime_error("Failed to write file " + target_path);
        const bool crc_error = entry.close() == UNZ_CRCERROR;
        if (crc_error || out.crc() != info.crc || out.size() != info.uncompressed_size)
            throw std::runtime_error("Failed to read file " + entry_name);
        written.push_back(target);
    }
    return written;
}
