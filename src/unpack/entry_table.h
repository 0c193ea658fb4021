#pragma once

// The central directory read whole into compact records: the fixed-size
// fields of every entry, and the part of its name that is needed, all names
// in one buffer. An archive of a million entries costs 32 bytes and the
// kept name per entry; an entry's whole name, for a message, is read
// again from its central record when asked for.

#include "unpack/archive_source.h"
#include "unpack/zip_format.h"
#include "unpack/zip_reader.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum class entry_kind_t : uint8_t {
    file,     // a file or a link
    folder,   // its name ends in "/" or "/.": nothing is made of it
    refused,  // its name would land outside the destination
};

// Which part of each name as read (read_entry_name) the table keeps.
enum class kept_name_t {
    whole,
    last_component,  // flattened_name: what stands in the installation folder
};

// What the table tells of one entry.
struct entry_record {
    uint64_t local_header_offset = 0;  // counted from the start of the file
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t data_limit = 0;  // its data end by here (see check_overlaps)
    uint32_t crc = 0;
    uint32_t name_at = 0;  // its kept name in the table's buffer
    uint16_t name_length = 0;
    uint16_t method = 0;
    uint16_t mode = 0;  // a file made of it is created with these bits, before the umask
    uint8_t traits = 0;

    entry_kind_t kind() const { return static_cast<entry_kind_t>(traits & 3); }
    // The archive marks it a symbolic link (is_symbolic_link).
    bool link() const { return (traits & 4) != 0; }
    bool encrypted() const { return (traits & 8) != 0; }
    // Its own name is nothing but control characters (has_control_only_name).
    bool control_only() const { return (traits & 16) != 0; }
};

class entry_table {
public:
    size_t size() const { return m_stored.size(); }
    entry_record operator[](size_t index) const;
    std::string_view name(size_t index) const;
    // Its fields as the format's helpers take them (see is_readable_entry),
    // without its names and number.
    archive_entry fields(size_t index) const;
    // How messages name it (shown_entry_name), its central record read again.
    std::string shown_name(size_t index) const;

    // Why the listing ended before the last entry: the reader's failure, or
    // "Refusing overlapping archive entry <name>: its data overlaps another
    // entry's" (see overlap_refusal); the entries before it are listed.
    std::exception_ptr failure;

private:
    friend entry_table read_entry_table(const archive_source&, zip_reader&, kept_name_t,
                                        const std::function<bool()>&,
                                        const std::function<void(const entry_table&, size_t, const archive_entry&,
                                                                 const std::string&)>&);
    // 32 bytes an entry: the offsets and sizes by their low 32 bits, the
    // high ones in columns made only once an entry needs them (an archive
    // of 4 GiB or more, an entry of that size).
    struct stored_entry {
        uint32_t low[4] = {};  // local header offset, compressed size, uncompressed size, data limit
        uint32_t crc = 0;
        uint32_t name_at = 0;
        uint16_t name_length = 0;
        uint16_t method = 0;
        uint16_t mode = 0;
        uint8_t traits = 0;
    };
    static_assert(sizeof(stored_entry) == 32, "an entry costs 32 bytes");
    enum { offset_field, compressed_field, uncompressed_field, limit_field, wide_fields };
    void set_wide(size_t index, int field, uint64_t value);
    uint64_t wide(size_t index, int field) const;

    archive_source m_source;
    std::vector<stored_entry> m_stored;
    std::vector<uint32_t> m_high[wide_fields];
    std::string m_names;
    std::vector<uint64_t> m_marks;  // where every 1024th central record stands
};

// Called for each entry as its record is read, in archive order: the table
// so far (the entry's record and kept name in it), its index, its fields,
// and its whole name as read. Entries past an overlap are met before the
// table drops them.
using entry_met_fn = std::function<void(const entry_table& table, size_t index, const archive_entry& entry,
                                        const std::string& name)>;

// Reads the central directory of the archive `reader` opened from `source`
// whole, in archive order, with each entry's data limit: the entries up to
// the first one that cannot be read (the reader's failure; also past
// 2^32 - 1 entries or 4 GiB of kept names) or whose data overlap another's.
// Throws "Interrupted" once `stop` says true (asked every 1024 records).
entry_table read_entry_table(const archive_source& source, zip_reader& reader, kept_name_t kept,
                             const std::function<bool()>& stop, const entry_met_fn& met = {});

// The refusal of the entry named `shown` whose data overlap another's.
std::runtime_error overlap_refusal(const std::string& shown);
// The refusal of the entry named `shown` whose name leads out of the destination.
std::runtime_error outside_refusal(const std::string& shown);
