#include "support/zip_builder.h"

#include <bzlib.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

struct zip_closer {
    void operator()(void* zip) const { zipClose(zip, nullptr); }
};

}  // namespace

uint32_t crc32_of(const std::string& data)
{
    return static_cast<uint32_t>(
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string bzip2_compress(const std::string& data)
{
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(size);
    return out;
}

std::string deflate_raw(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

zip_entry raw_entry(std::string name, int method, std::string raw, const std::string& content, int flag)
{
    zip_entry entry;
    entry.name = std::move(name);
    entry.method = zip_method_t::raw;
    entry.raw_data = std::move(raw);
    entry.raw_method = method;
    entry.raw_crc = crc32_of(content);
    entry.raw_uncompressed_size = content.size();
    entry.flag = flag;
    return entry;
}

namespace {

uint32_t get_le(const std::string& bytes, size_t at, int size)
{
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
    return value;
}

void put_le16(std::string& bytes, size_t at, uint32_t value)
{
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>((value >> 8) & 0xFF);
}

// minizip's writer only takes the methods it can compress with itself:
// other entries are written as stored and get their method set afterwards,
// in the local header and in the central directory.
void patch_methods(const std::filesystem::path& path, const std::vector<int>& methods)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t local = 0;
    for (int method : methods) {
        put_le16(bytes, local + 8, static_cast<uint32_t>(method));
        local += 30 + get_le(bytes, local + 26, 2) + get_le(bytes, local + 28, 2) + get_le(bytes, local + 18, 4);
    }
    const size_t end_record = bytes.size() - 22;
    size_t central = get_le(bytes, end_record + 16, 4);
    for (int method : methods) {
        put_le16(bytes, central + 10, static_cast<uint32_t>(method));
        central += 46 + get_le(bytes, central + 28, 2) + get_le(bytes, central + 30, 2) + get_le(bytes, central + 32, 2);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<zip_entry>& entries)
{
    std::vector<int> methods;
    bool patch = false;
    std::unique_ptr<void, zip_closer> zip(zipOpen64(path.c_str(), APPEND_STATUS_CREATE));
    if (!zip)
        throw std::runtime_error("zipOpen64 failed for " + path.string());
    for (const auto& given : entries) {
        zip_entry entry = given;
        if (given.method == zip_method_t::bzip2)
            entry = raw_entry(given.name, 12, bzip2_compress(given.data), given.data, given.flag);
        else if (given.method == zip_method_t::deflate64)
            entry = raw_entry(given.name, 9, deflate64_compress(given.data, {d64_block_t::dynamic}).stream, given.data,
                              given.flag);
        zip_fileinfo info{};
        const bool raw = entry.method == zip_method_t::raw;
        const int method = raw ? entry.raw_method : entry.method == zip_method_t::stored ? 0 : Z_DEFLATED;
        const bool writable = method == 0 || method == Z_DEFLATED;
        methods.push_back(method);
        patch = patch || !writable;
        if (zipOpenNewFileInZip4_64(zip.get(), entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    writable ? method : 0,
                                    Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, 0, static_cast<uLong>(entry.flag), 0) != ZIP_OK)
            throw std::runtime_error("zipOpenNewFileInZip failed for " + entry.name);
        const std::string& bytes = raw ? entry.raw_data : entry.data;
        if (!bytes.empty() &&
            zipWriteInFileInZip(zip.get(), bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK)
            throw std::runtime_error("zipWriteInFileInZip failed for " + entry.name);
        const int closed = raw ? zipCloseFileInZipRaw64(zip.get(), entry.raw_uncompressed_size, entry.raw_crc)
                               : zipCloseFileInZip(zip.get());
        if (closed != ZIP_OK)
            throw std::runtime_error("zipCloseFileInZip failed for " + entry.name);
    }
    if (zipClose(zip.release(), nullptr) != ZIP_OK)
        throw std::runtime_error("zipClose failed for " + path.string());
    if (patch)
        patch_methods(path, methods);
}

namespace {

void put(std::string& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

raw_zip_entry stored_entry(std::string name, const std::string& content, uint16_t version_made_by,
                           uint32_t external_attributes)
{
    return {std::move(name), content, 0, crc32_of(content), content.size(), version_made_by, external_attributes};
}

raw_zip_entry deflated_entry(std::string name, const std::string& content, uint16_t version_made_by,
                             uint32_t external_attributes)
{
    return {std::move(name), deflate_raw(content), 8, crc32_of(content), content.size(), version_made_by,
            external_attributes};
}

raw_zip_entry deflate64_entry(std::string name, const std::string& content, const std::vector<d64_block_t>& kinds,
                              size_t block_size, uint16_t version_made_by, uint32_t external_attributes)
{
    return {std::move(name), deflate64_compress(content, kinds, block_size).stream, 9, crc32_of(content), content.size(),
            version_made_by, external_attributes};
}

std::string unicode_path_field(const std::string& written_for, const std::string& unicode, uint8_t version)
{
    std::string field;
    put(field, 0x7075, 2);
    put(field, 5 + unicode.size(), 2);
    put(field, version, 1);
    put(field, crc32_of(written_for), 4);
    return field + unicode;
}

std::string build_zip(const raw_zip& zip)
{
    const uint32_t saturated = 0xFFFFFFFF;
    std::string out;
    std::vector<uint64_t> offsets;
    for (const auto& entry : zip.entries) {
        if (entry.local_of >= 0) {
            offsets.push_back(offsets.at(static_cast<size_t>(entry.local_of)));
            continue;
        }
        offsets.push_back(out.size());
        put(out, 0x04034b50, 4);
        put(out, 45, 2);
        put(out, entry.flags, 2);
        put(out, entry.method, 2);
        put(out, 0, 4);  // time and date
        put(out, entry.crc, 4);
        put(out, zip.zip64 ? saturated : entry.stored.size(), 4);
        put(out, zip.zip64 ? saturated : entry.size, 4);
        put(out, entry.name.size(), 2);
        put(out, zip.zip64 ? 20 : 0, 2);
        out += entry.name;
        if (zip.zip64) {
            put(out, 1, 2);
            put(out, 16, 2);
            put(out, entry.size, 8);
            put(out, entry.stored.size(), 8);
        }
        out += entry.stored;
        out += entry.descriptor;
    }
    const uint64_t directory = out.size();
    for (size_t i = 0; i < zip.entries.size(); ++i) {
        const auto& entry = zip.entries[i];
        put(out, 0x02014b50, 4);
        put(out, entry.version_made_by, 2);
        put(out, 45, 2);
        put(out, entry.flags, 2);
        put(out, entry.method, 2);
        put(out, 0, 4);
        put(out, entry.crc, 4);
        put(out, zip.zip64 ? saturated : entry.stored.size(), 4);
        put(out, zip.zip64 ? saturated : entry.size, 4);
        put(out, entry.name.size(), 2);
        put(out, (zip.zip64 ? 28 : 0) + entry.extra.size(), 2);
        put(out, 0, 2);  // comment
        put(out, 0, 2);  // disk
        put(out, 0, 2);  // internal attributes
        put(out, entry.external_attributes, 4);
        put(out, zip.zip64 ? saturated : offsets[i], 4);
        out += entry.name;
        if (zip.zip64) {
            put(out, 1, 2);
            put(out, 24, 2);
            put(out, entry.size, 8);
            put(out, entry.stored.size(), 8);
            put(out, offsets[i], 8);
        }
        out += entry.extra;
    }
    const uint64_t directory_size = out.size() - directory;
    const uint64_t count = zip.entries.size();
    if (zip.zip64) {
        const uint64_t record = out.size();
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, directory_size, 8);
        put(out, directory, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, record, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, zip.zip64 ? 0xFFFF : count, 2);
    put(out, zip.zip64 ? 0xFFFF : count, 2);
    put(out, zip.zip64 ? saturated : directory_size, 4);
    put(out, zip.zip64 ? saturated : directory, 4);
    put(out, zip.comment.size(), 2);
    out += zip.comment;
    return zip.prefix + out;
}
