/*
 * Reads a central directory front to back into fixed-size records, one shared name buffer and a
 * position mark for every 1024th record. Offsets and sizes are split into 32-bit halves by
 * set_wide and joined again by wide, which indexing relies on. Data limits are filled in last,
 * because they depend on the offsets of all the entries. A record that cannot be read, or an
 * overlap, shortens the table and leaves its reason in failure, while a stop request throws. For
 * messages, shown_name goes back to the archive, starting from the nearest mark.
 */
#include "unpack/entry_table.h"

#include "text/printable.h"
#include "unpack/entry_modes.h"
#include "unpack/entry_names.h"
#include "unpack/entry_overlap.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <tuple>
#include <utility>

namespace {

constexpr uint64_t records_between_stop_checks = 1024;
constexpr size_t records_between_marks = 1024;
// The two lowest bits of the traits hold the entry_kind_t, so flags start at 4. The accessors of
// entry_record test these same values as literals: change both together.
constexpr uint8_t link_trait = 4;
constexpr uint8_t encrypted_trait = 8;
constexpr uint8_t control_only_trait = 16;

void throw_if_stopped(const std::function<bool()>& stop)
{
    if (stop && stop())
        throw std::runtime_error("Interrupted");
}

// An entry whose own name is left out when read (it is only checked): its
// folders must stay inside, "." or ".." being what remains of its name.
entry_kind_t kind_of(const archive_entry& entry, const std::string& name)
{
    const bool own_name_left_out = has_control_only_name(entry);
    // "a/..\x7f" reads as "a/..", which would be refused whole; only its parent "a" is tested, and
    // it passes. "../\x02" reads as "../", whose parent ".." is refused.
    if (!is_contained_relative_name(own_name_left_out ? std::filesystem::path(name).parent_path().string() : name))
        return entry_kind_t::refused;
    return is_folder_entry(name) ? entry_kind_t::folder : entry_kind_t::file;
}

// The mode and traits the table keeps of `entry`.
std::pair<uint16_t, uint8_t> mode_and_traits(const archive_entry& entry, entry_kind_t kind)
{
    const bool link = is_symbolic_link(entry);
    // A link entry is made a file where links are not made: of a new file's mode.
    const auto mode = static_cast<uint16_t>(link ? 0666 : permission_bits(entry).value_or(0666));
    const auto traits = static_cast<uint8_t>(static_cast<uint8_t>(kind) | (link ? link_trait : 0) |
                                             (entry.encrypted() ? encrypted_trait : 0) |
                                             (has_control_only_name(entry) ? control_only_trait : 0));
    return {mode, traits};
}

}  // namespace

std::runtime_error overlap_refusal(const std::string& shown)
{
    return std::runtime_error("Refusing overlapping archive entry " + shown + ": its data overlaps another entry's");
}

std::runtime_error outside_refusal(const std::string& shown)
{
    return std::runtime_error("Refusing archive entry outside the destination: " + shown);
}

void entry_table::set_wide(size_t index, int field, uint64_t value)
{
    // The record at index must already be in m_stored. A value of 0x100000005 leaves 5 here and 1
    // in the high column.
    m_stored[index].low[field] = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    // Made for the first entry that needs it, then kept as long as the table.
    if ((high != 0 || !m_high[field].empty()) && m_high[field].size() < m_stored.size())
        m_high[field].resize(m_stored.size(), 0);
    if (!m_high[field].empty())
        m_high[field][index] = high;
}

uint64_t entry_table::wide(size_t index, int field) const
{
    // A column that was never made means that no entry has a high half in this field.
    const uint64_t high = m_high[field].empty() ? 0 : m_high[field][index];
    return high << 32 | m_stored[index].low[field];
}

entry_record entry_table::operator[](size_t index) const
{
    const stored_entry& stored = m_stored[index];
    return entry_record{wide(index, offset_field), wide(index, compressed_field), wide(index, uncompressed_field),
                        wide(index, limit_field),  stored.crc,  stored.name_at,  stored.name_length,
                        stored.method,             stored.mode, stored.traits};
}

std::string_view entry_table::name(size_t index) const
{
    const stored_entry& stored = m_stored[index];
    return std::string_view(m_names).substr(stored.name_at, stored.name_length);
}

archive_entry entry_table::fields(size_t index) const
{
    const entry_record record = (*this)[index];
    archive_entry entry;
    // Of the flags only encryption comes back, as bit 0; the table keeps none of the others.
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
        // Index 2500 starts at mark 2, which is record 2048, and steps over 452 records. Central
        // records vary in length, so each one's length must be read to find the next.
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
    // The claimed count is capped by how many records the directory's bytes could hold: a claim of
    // a million with room for 100 reserves 100.
    table.m_stored.reserve(static_cast<size_t>(std::min(reader.entry_count(), directory_bytes / central_record_fixed_size)));
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        // Asked outside the try below, so that an interruption leaves the function instead of
        // becoming the table's failure.
        if (i % records_between_stop_checks == 0)
            throw_if_stopped(stop);
        // Taken before next_entry moves the reader on, so the mark points at record i itself.
        if (i % records_between_marks == 0)
            table.m_marks.push_back(reader.next_record_at());
        archive_entry entry;
        try {
            // The overlap check indexes entries with 32 bits. Thrown here, the error is caught
            // below like a reader's own failure, and the entries so far are kept.
            if (i >= std::numeric_limits<uint32_t>::max())
                throw std::runtime_error("Unable to go to next file");
            entry = reader.next_entry();
        } catch (const std::runtime_error&) {
            table.failure = std::current_exception();
            break;
        }
        const std::string name = read_entry_name(entry);
        const entry_kind_t kind = kind_of(entry, name);
        // A refused entry keeps an empty name; shown_name can still find the full one in its
        // central record.
        const std::string kept_name =
            kind == entry_kind_t::refused ? "" : kept == kept_name_t::whole ? name : flattened_name(name);
        // Tested before appending, since name_at must fit in 32 bits.
        if (table.m_names.size() + kept_name.size() > std::numeric_limits<uint32_t>::max()) {
            table.failure = std::make_exception_ptr(std::runtime_error("Unable to go to next file"));
            break;
        }
        entry_table::stored_entry stored;
        stored.crc = entry.crc;
        stored.method = entry.method;
        std::tie(stored.mode, stored.traits) = mode_and_traits(entry, kind);
        stored.name_at = static_cast<uint32_t>(table.m_names.size());
        stored.name_length = static_cast<uint16_t>(kept_name.size());
        table.m_names += kept_name;
        // Pushed before the set_wide calls, which write into this record and size their columns by
        // m_stored.
        table.m_stored.push_back(stored);
        table.set_wide(i, entry_table::offset_field, entry.local_header_offset);
        table.set_wide(i, entry_table::compressed_field, entry.compressed_size);
        table.set_wide(i, entry_table::uncompressed_field, entry.uncompressed_size);
        // The entry's data limit is still 0 at this point; it is known only after the loop.
        if (met)
            met(table, static_cast<size_t>(i), entry, name);
    }
    // The table's size stands for no overlap. Overlaps are reported in file order, so the minimum
    // picks the earliest in the directory: reports of 7, then 3, give 3.
    size_t first_overlapping = table.size();
    check_overlaps_of(
        table.size(),
        [&](size_t i) {
            return entry_span{table.wide(i, entry_table::offset_field), table.wide(i, entry_table::compressed_field)};
        },
        reader.directory_start(), [&](size_t i, uint64_t limit) { table.set_wide(i, entry_table::limit_field, limit); },
        [&](size_t i) { first_overlapping = std::min(first_overlapping, i); });
    if (first_overlapping < table.size()) {
        // Replaces any read failure, which lies further on in the directory than this entry. The
        // name is taken before the resize, as shown_name may fall back on the record about to be
        // dropped.
        table.failure = std::make_exception_ptr(overlap_refusal(table.shown_name(first_overlapping)));
        table.m_stored.resize(first_overlapping);
        // High columns are cut to match the records; the size test keeps an unmade column empty.
        for (auto& high : table.m_high)
            if (high.size() > first_overlapping)
                high.resize(first_overlapping);
    }
    return table;
}
