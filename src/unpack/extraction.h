#pragma once

#include "unpack/archive_source.h"
#include "unpack/zip_format.h"
#include "unpack/zip_reader.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The central directory read whole, in archive order, with each entry's
// data limit (see check_overlaps): the entries up to the first one that
// cannot be read or whose data overlap another's, whose failure comes in
// `failure` (a std::runtime_error: the reader's, or "Refusing overlapping
// archive entry <name>: its data overlaps another entry's", the entry named
// as shown_entry_name names it). Throws
// "Interrupted" once `stop` says true (asked every 1024 records).
struct archive_listing {
    std::vector<archive_entry> entries;
    std::vector<uint64_t> data_limits;
    std::exception_ptr failure;
};
archive_listing list_entries(zip_reader& reader, const std::function<bool()>& stop);

// What becomes of one entry that is read.
struct planned_entry {
    archive_entry entry;
    uint64_t data_limit = 0;
    std::string target;  // where it is made; empty when it is only checked
    std::string shown;   // where messages say it is made
    unsigned mode = 0666;  // before the umask
    bool link = false;     // made as a symbolic link to its data, when they name a sibling
};

// The entries to read, in archive order, up to the first that cannot be:
// its failure counts only after theirs.
struct extraction_plan {
    std::vector<planned_entry> entries;
    std::exception_ptr failure;
    // A file that cannot be made fails with "Unable to open destination
    // file " and this folder; when empty, with its own shown path, and the
    // system's words for why on a second line (explained_error).
    std::string destination;
};

enum class entry_outcome_t {
    checked,          // read and checked, nothing made
    made,             // its file or link is made
    link_leads_away,  // a link whose target is not a sibling: not made
    link_too_long,    // a link whose target no link can hold (over 4,095 bytes): not made
};

// The target of the planned link entry, read and checked as run_plan reads
// it (nothing when it is too long for a link); throws as run_plan would for it,
// "Interrupted" once `stop` says true.
std::optional<std::string> link_target(const archive_source& archive, const planned_entry& planned,
                                       const std::function<bool()>& stop);

// Reads every planned entry on a small pool of threads, each with its own
// reader, and makes its file or link. Throws the failure of the first entry
// in archive order that failed (then the plan's own), whichever thread met
// it first; "Interrupted" once `stop` (asked on this thread only) says true.
// An entry that is not read (see is_readable_entry) fails with the
// explained_error "Unable to open file <name>" and unreadable_reason.
std::vector<entry_outcome_t> run_plan(const archive_source& archive, const extraction_plan& plan,
                                      const std::function<bool()>& stop);
