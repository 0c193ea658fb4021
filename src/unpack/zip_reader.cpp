#include "unpack/zip_reader.h"

#include "unpack/entry_names.h"

#include <algorithm>
#include <stdexcept>
#include <string>

zip_reader::zip_reader(const archive_source& source) : m_file(source), m_archive(source.path.string())
{
    read_end_records();
}

void zip_reader::read_end_records()
{
    const auto cannot_open = [&] { return std::runtime_error("Unable to open ZIP archive " + m_archive); };
    const uint64_t size = m_file.size();
    const size_t tail_length = static_cast<size_t>(std::min<uint64_t>(size, end_search_size));
    std::string tail(tail_length, '\0');
    if (!m_file.read_exactly(size - tail_length, tail.data(), tail_length))
        throw cannot_open();
    const auto at = find_end_record(tail);
    if (!at)
        throw cannot_open();
    auto end = parse_end_record(std::string_view(tail).substr(*at));
    if (!end)
        throw cannot_open();
    uint64_t directory_end_position = size - tail_length + *at;

    // A ZIP64 locator right before the end record points at the ZIP64 end
    // record, which holds what the end record cannot. Bytes before the
    // archive's own move it from where the locator says; it then stands
    // right before the locator.
    std::string bytes(std::max(zip64_locator_size, zip64_end_record_size), '\0');
    const uint64_t locator_position = directory_end_position - std::min<uint64_t>(directory_end_position, zip64_locator_size);
    const auto stated = directory_end_position >= zip64_locator_size &&
                                m_file.read_exactly(locator_position, bytes.data(), zip64_locator_size)
                            ? parse_zip64_locator(bytes)
                            : std::nullopt;
    if (stated) {
        std::optional<directory_end> zip64;
        for (const uint64_t position : {*stated, locator_position - std::min<uint64_t>(locator_position, zip64_end_record_size)}) {
            if (position > locator_position || locator_position - position < zip64_end_record_size ||
                !m_file.read_exactly(position, bytes.data(), zip64_end_record_size))
                continue;
            zip64 = parse_zip64_end_record(bytes);
            if (zip64) {
                directory_end_position = position;
                break;
            }
        }
        if (!zip64)
            throw std::runtime_error("Unable to retreive archive informations from archive " + m_archive);
        end = zip64;
    }
    const auto prepended = prepended_bytes(*end, directory_end_position);
    if (!prepended)
        throw cannot_open();
    m_prepended = *prepended;
    m_directory_start = end->offset + m_prepended;
    m_next_record = m_directory_start;
    m_entries = end->entries;
}

archive_entry zip_reader::next_entry()
{
    const auto unreadable = [&] {
        return std::runtime_error(m_records_read == 0 ? "Unable to retreive file informations from archive " + m_archive
                                                      : std::string("Unable to go to next file"));
    };
    if (m_records_read >= m_entries)
        throw unreadable();
    const auto length = central_record_length(m_file.read_ahead(m_next_record, central_record_fixed_size));
    if (!length)
        throw unreadable();
    auto entry = parse_central_record(m_file.read_ahead(m_next_record, *length));
    if (!entry || entry->local_header_offset > UINT64_MAX - m_prepended)
        throw unreadable();
    entry->local_header_offset += m_prepended;
    entry->number = m_records_read++;
    m_next_record += *length;
    return std::move(*entry);
}

uint64_t entry_data_start(archive_file& file, const archive_entry& entry)
{
    const auto start = local_data_start(file, entry.local_header_offset);
    if (!start)
        throw std::runtime_error("Unable to open file " + shown_entry_name(entry));
    return *start;
}

std::optional<uint64_t> local_data_start(archive_file& file, uint64_t local_header_offset)
{
    const auto offset = local_data_offset(file.read_ahead(local_header_offset, local_header_fixed_size));
    if (!offset || local_header_offset > UINT64_MAX - *offset)
        return std::nullopt;
    return local_header_offset + *offset;
}
