#include "unpack/entry_table.h"

#include "text/printable.h"
#include "unpack/entry_modes.h"
#include "unpack/entry_names.h"
#include "unpack/entry_overlap.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t records_between_stop_checks = 1024;
constexpr size_t records_between_marks = 1024;
constexpr uint8_t link_trait = 4;
constexpr uint8_t encrypted_trait = 8;

void throw_if_stopped(const std::function<bool()>& stop)
{
    if (stop && stop())
        throw std::runtime_error("Interrupted");
}

entry_kind_t kind_of(const std::string& name)
{
    if (!is_contained_relative_name(name))
        return entry_kind_t::refused;
    return is_folder_entry(name) ? entry_kind_t::folder : entry_kind_t::file;
}

// What the table keeps of `entry`, but its name.
entry_record record_of(const archive_entry& entry, entry_kind_t kind)
{
    entry_record record;
    record.local_header_offset = entry.local_header_offset;
    record.compressed_size = entry.compressed_size;
    record.uncompressed_size = entry.uncompressed_size;
    record.crc = entry.crc;
    record.method = entry.method;
    const bool link = is_symbolic_link(entry);
    // A link entry is made a file where links are not made: of a new file's mode.
    record.mode = static_cast<uint16_t>(link ? 0666 : permission_bits(entry).value_or(0666));
    record.traits = static_cast<uint8_t>(static_cast<uint8_t>(kind) | (link ? link_trait : 0) |
                                         (entry.encrypted() ? encrypted_trait : 0));
    return record;
}

}  // namespace

std::runtime_error overlap_refusal(const std::string& shown)
{
    return std::runtime_error("Refusing overlapping archive entry " + shown + ": its data overlaps another entry's");
}

std::string_view entry_table::name(size_t index) const
{
    const entry_record& record = m_records[index];
    return std::string_view(m_names).substr(record.name_at, record.name_length);
}

archive_entry entry_table::fields(size_t index) const
{
    const entry_record& record = m_records[index];
    archive_entry entry;
    entry.flags = record.encrypted() ? 1 : 0;
    entry.method = record.method;
    entry.crc = record.crc;
    entry.compressed_size = record.compressed_size;
    entry.uncompressed_size = record.uncompressed_size;
    entry.local_header_offset = record.local_header_offset;
    return entry;
}

std::string entry_table::shown_name(size_t index) const
{
    try {
        archive_file file(m_source);
        uint64_t at = m_marks[index / records_between_marks];
        for (size_t k = index / records_between_marks * records_between_marks;; ++k) {
            const auto length = central_record_length(file.read_ahead(at, central_record_fixed_size));
            if (!length)
                break;
            if (k == index) {
                if (const auto entry = parse_central_record(file.read_ahead(at, *length)))
                    return shown_entry_name(*entry);
                break;
            }
            at += *length;
        }
    } catch (const std::runtime_error&) {
        // The file went: the kept name still tells which entry it is.
    }
    return printable_name(std::string(name(index)));
}

entry_table read_entry_table(const archive_source& source, zip_reader& reader, kept_name_t kept,
                             const std::function<bool()>& stop, const entry_met_fn& met)
{
    entry_table table;
    table.m_source = source;
    // Reserved, not touched: a count the archive claims costs nothing until met.
    const uint64_t directory_bytes = reader.file().size() - std::min(reader.file().size(), reader.directory_start());
    table.m_records.reserve(static_cast<size_t>(std::min(reader.entry_count(), directory_bytes / central_record_fixed_size)));
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        if (i % records_between_stop_checks == 0)
            throw_if_stopped(stop);
        if (i % records_between_marks == 0)
            table.m_marks.push_back(reader.next_record_at());
        archive_entry entry;
        try {
            if (i >= std::numeric_limits<uint32_t>::max())
                throw std::runtime_error("Unable to go to next file");
            entry = reader.next_entry();
        } catch (const std::runtime_error&) {
            table.failure = std::current_exception();
            break;
        }
        const std::string name = read_entry_name(entry);
        const entry_kind_t kind = kind_of(name);
        const std::string kept_name =
            kind == entry_kind_t::refused ? "" : kept == kept_name_t::whole ? name : flattened_name(name);
        if (table.m_names.size() + kept_name.size() > std::numeric_limits<uint32_t>::max()) {
            table.failure = std::make_exception_ptr(std::runtime_error("Unable to go to next file"));
            break;
        }
        entry_record record = record_of(entry, kind);
        record.name_at = static_cast<uint32_t>(table.m_names.size());
        record.name_length = static_cast<uint16_t>(kept_name.size());
        table.m_names += kept_name;
        table.m_records.push_back(record);
        if (met)
            met(table, static_cast<size_t>(i), entry, name);
    }
    size_t first_overlapping = table.m_records.size();
    check_overlaps_of(
        table.m_records.size(),
        [&](size_t i) {
            return entry_span{table.m_records[i].local_header_offset, table.m_records[i].compressed_size};
        },
        reader.directory_start(), [&](size_t i, uint64_t limit) { table.m_records[i].data_limit = limit; },
        [&](size_t i) { first_overlapping = std::min(first_overlapping, i); });
    if (first_overlapping < table.m_records.size()) {
        table.failure = std::make_exception_ptr(overlap_refusal(table.shown_name(first_overlapping)));
        table.m_records.resize(first_overlapping);
    }
    return table;
}
