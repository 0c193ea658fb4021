#include "unpack/zip_format.h"

#include <isa-l/crc.h>

namespace {

constexpr uint16_t saturated16 = 0xFFFF;
constexpr uint32_t saturated32 = 0xFFFFFFFF;
constexpr uint16_t zip64_extra_id = 0x0001;
constexpr uint16_t unicode_path_id = 0x7075;
constexpr uint16_t utf8_name_flag = 0x0800;

uint64_t little_endian(std::string_view bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}
uint16_t u16(std::string_view bytes, size_t at)
{
    return static_cast<uint16_t>(little_endian(bytes, at, 2));
}
uint32_t u32(std::string_view bytes, size_t at)
{
    return static_cast<uint32_t>(little_endian(bytes, at, 4));
}
uint64_t u64(std::string_view bytes, size_t at)
{
    return little_endian(bytes, at, 8);
}

bool has_signature(std::string_view bytes, char third, char fourth)
{
    return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == third && bytes[3] == fourth;
}

// Fills the fields the fixed part left saturated from the ZIP64 extra field
// among `extra`, in the order the format gives them; false when one is
// missing.
bool read_zip64_extra(std::string_view extra, archive_entry& entry, bool size, bool compressed, bool offset)
{
    if (!size && !compressed && !offset)
        return true;
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint16_t id = u16(extra, at);
        const size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size())
            break;
        if (id == zip64_extra_id) {
            const std::string_view field = extra.substr(at + 4, length);
            size_t next = 0;
            const auto take = [&](uint64_t& value) {
                if (next + 8 > field.size())
                    return false;
                value = u64(field, next);
                next += 8;
                return true;
            };
            return (!size || take(entry.uncompressed_size)) && (!compressed || take(entry.compressed_size)) &&
                   (!offset || take(entry.local_header_offset));
        }
        at += 4 + length;
    }
    return false;
}

// The name of Info-ZIP's Unicode Path field among `extra`, as unzip takes
// it: of version 1 and written for `stored_name`; empty otherwise.
std::string unicode_path(std::string_view extra, std::string_view stored_name)
{
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint16_t id = u16(extra, at);
        const size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size())
            break;
        if (id == unicode_path_id && length >= 5) {
            const std::string_view field = extra.substr(at + 4, length);
            const auto crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(stored_name.data()),
                                             stored_name.size());
            if (field[0] != 1 || u32(field, 1) != crc)
                return "";
            const std::string_view name = field.substr(5);
            return std::string(name.substr(0, name.find('\0')));
        }
        at += 4 + length;
    }
    return "";
}

}  // namespace

std::optional<size_t> find_end_record(std::string_view tail)
{
    if (tail.size() < end_record_size)
        return std::nullopt;
    for (size_t at = tail.size() - end_record_size + 1; at-- > 0;)
        if (has_signature(tail.substr(at), 5, 6))
            return at;
    return std::nullopt;
}

std::optional<directory_end> parse_end_record(std::string_view bytes)
{
    if (bytes.size() < end_record_size || !has_signature(bytes, 5, 6))
        return std::nullopt;
    const uint16_t disk = u16(bytes, 4), directory_disk = u16(bytes, 6);
    const uint16_t entries_here = u16(bytes, 8), entries = u16(bytes, 10);
    const uint32_t size = u32(bytes, 12), offset = u32(bytes, 16);
    directory_end end;
    end.entries = entries;
    end.size = size;
    end.offset = offset;
    end.zip64_needed = disk == saturated16 || directory_disk == saturated16 || entries_here == saturated16 ||
                       entries == saturated16 || size == saturated32 || offset == saturated32;
    // The ZIP64 record, when there is one, says what these cannot.
    if (!end.zip64_needed && (disk != 0 || directory_disk != 0 || entries_here != entries))
        return std::nullopt;
    return end;
}

std::optional<uint64_t> parse_zip64_locator(std::string_view bytes)
{
    if (bytes.size() < zip64_locator_size || !has_signature(bytes, 6, 7) || u32(bytes, 4) != 0 || u32(bytes, 16) > 1)
        return std::nullopt;
    return u64(bytes, 8);
}

std::optional<directory_end> parse_zip64_end_record(std::string_view bytes)
{
    if (bytes.size() < zip64_end_record_size || !has_signature(bytes, 6, 6) || u32(bytes, 16) != 0 ||
        u32(bytes, 20) != 0 || u64(bytes, 24) != u64(bytes, 32))
        return std::nullopt;
    directory_end end;
    end.entries = u64(bytes, 32);
    end.size = u64(bytes, 40);
    end.offset = u64(bytes, 48);
    return end;
}

std::optional<uint64_t> prepended_bytes(const directory_end& end, uint64_t directory_end_position)
{
    if (end.offset > UINT64_MAX - end.size || end.offset + end.size > directory_end_position)
        return std::nullopt;
    return directory_end_position - (end.offset + end.size);
}

std::optional<size_t> central_record_length(std::string_view bytes)
{
    if (bytes.size() < central_record_fixed_size || !has_signature(bytes, 1, 2))
        return std::nullopt;
    return central_record_fixed_size + size_t{u16(bytes, 28)} + u16(bytes, 30) + u16(bytes, 32);
}

std::optional<archive_entry> parse_central_record(std::string_view bytes)
{
    const auto length = central_record_length(bytes);
    if (!length || bytes.size() < *length)
        return std::nullopt;
    archive_entry entry;
    entry.version_made_by = u16(bytes, 4);
    entry.flags = u16(bytes, 8);
    entry.method = u16(bytes, 10);
    entry.crc = u32(bytes, 16);
    entry.compressed_size = u32(bytes, 20);
    entry.uncompressed_size = u32(bytes, 24);
    entry.external_attributes = u32(bytes, 38);
    entry.local_header_offset = u32(bytes, 42);
    const size_t name_length = u16(bytes, 28), extra_length = u16(bytes, 30);
    const std::string_view name = bytes.substr(central_record_fixed_size, name_length);
    // Read as a C string, as every tool that names the file does: what
    // follows a NUL would never reach the file system.
    entry.name = std::string(name.substr(0, name.find('\0')));
    const std::string_view extra = bytes.substr(central_record_fixed_size + name_length, extra_length);
    if ((entry.flags & utf8_name_flag) == 0)
        entry.unicode_name = unicode_path(extra, name);
    if (!read_zip64_extra(extra, entry,
                          entry.uncompressed_size == saturated32, entry.compressed_size == saturated32,
                          entry.local_header_offset == saturated32))
        return std::nullopt;
    return entry;
}

std::optional<uint64_t> local_data_offset(std::string_view bytes)
{
    if (bytes.size() < local_header_fixed_size || !has_signature(bytes, 3, 4))
        return std::nullopt;
    return local_header_fixed_size + uint64_t{u16(bytes, 26)} + u16(bytes, 28);
}
