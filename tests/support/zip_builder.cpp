#include "support/zip_builder.h"

#include <bzlib.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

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

void write_zip(const std::filesystem::path& path, const std::vector<zip_entry>& entries)
{
    raw_zip zip;
    for (const auto& given : entries) {
        raw_zip_entry entry;
        entry.name = given.name;
        entry.flags = static_cast<uint16_t>(given.flag);
        entry.crc = crc32_of(given.data);
        entry.size = given.data.size();
        switch (given.method) {
        case zip_method_t::stored:
            entry.stored = given.data;
            break;
        case zip_method_t::deflated:
            entry.method = 8;
            entry.stored = deflate_raw(given.data);
            break;
        case zip_method_t::bzip2:
            entry.method = 12;
            entry.stored = bzip2_compress(given.data);
            break;
        case zip_method_t::deflate64:
            entry.method = 9;
            entry.stored = deflate64_compress(given.data, {d64_block_t::dynamic}).stream;
            break;
        case zip_method_t::raw:
            entry.method = static_cast<uint16_t>(given.raw_method);
            entry.stored = given.raw_data;
            entry.crc = given.raw_crc;
            entry.size = given.raw_uncompressed_size;
            break;
        }
        zip.entries.push_back(std::move(entry));
    }
    const std::string bytes = build_zip(zip);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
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
