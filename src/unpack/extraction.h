#pragma once

#include "unpack/archive_source.h"
#include "unpack/entry_table.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What becomes of one entry of the table.
enum class entry_action_t : uint8_t {
    none,       // a folder: nothing is read
    check,      // read and checked, nothing made
    make,       // read, and made a file of its record's mode
    make_link,  // read, and made a symbolic link to its data when they name a sibling
};

// The entries to read, in archive order, up to the first that cannot be:
// its failure counts only after theirs.
struct extraction_plan {
    std::vector<entry_action_t> actions;  // by entry of the table
    std::exception_ptr failure;
    // A made entry stands at made_prefix + its kept name (with
    // folder_per_worker at made_prefix + a folder's number + "/" + its kept
    // name: each worker makes small folders of its own, so that threads never
    // wait on one folder's lock); messages say it stands at shown_prefix +
    // its kept name.
    std::string made_prefix;
    std::string shown_prefix;
    bool folder_per_worker = false;
    // A file that cannot be made fails with "Unable to open destination
    // file " and this folder; when empty, with its own shown path, and the
    // system's words for why on a second line (explained_error).
    std::string destination;
};

enum class entry_outcome_t : uint8_t {
    checked,          // read and checked, nothing made
    made,             // its file or link is made
    link_leads_away,  // a link whose target is not a sibling: not made
    link_too_long,    // a link whose target no link can hold (over 4,095 bytes): not made
};

// The target of the link entry `index` of `table`, read and checked as
// run_plan reads it (nothing when it is too long for a link); throws as
// run_plan would for it, "Interrupted" once `stop` says true.
std::optional<std::string> link_target(const archive_source& archive, const entry_table& table, size_t index,
                                       const std::function<bool()>& stop);

// Reads every planned entry on a small pool of threads, each with its own
// reader, and makes its file or link; the outcomes by entry. An entry is
// read as soon as its bytes are in (all of them at once for an archive that
// is not arriving), whatever entries before it still wait. Throws the
// failure of the first entry in archive order that failed (then the plan's
// own), whichever thread met it first; "Interrupted" once `stop` (asked on
// this thread only) says true. An entry that is not read (see
// is_readable_entry) fails with the explained_error "Unable to open file
// <name>" and unreadable_reason.
// With `made_in`, the number of the folder each entry was made in (see
// folder_per_worker).
std::vector<entry_outcome_t> run_plan(const archive_source& archive, const entry_table& table,
                                      const extraction_plan& plan, const std::function<bool()>& stop,
                                      std::vector<uint32_t>* made_in = nullptr);

// The most folders a run_plan with a folder per worker makes for `files`
// files: one for every full set a thread fills, and a part-filled one per
// thread.
uint64_t staging_folders_for(uint64_t files);
