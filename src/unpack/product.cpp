#include "unpack/product.h"

#include "files/disk_space.h"
#include "text/printable.h"
#include "unpack/entry_modes.h"
#include "unpack/entry_names.h"
#include "unpack/extraction.h"
#include "unpack/zip_reader.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// The entry's name as read, refused when it would land outside. Of one
// whose own name is left out when read (it is only checked), its folders.
std::string contained_name(const archive_entry& entry)
{
    std::string name = read_entry_name(entry);
    const std::string checked = has_control_only_name(entry) ? fs::path(name).parent_path().string() : name;
    if (!is_contained_relative_name(checked))
        throw std::runtime_error("Refusing archive entry outside the destination: " + printable_name(name));
    return name;
}

// The mode a file made for `entry` is created with, before the umask.
unsigned file_mode(const archive_entry& entry, bool link)
{
    return link ? 0666 : permission_bits(entry).value_or(0666);
}

// Decides, in archive order, what becomes of every listed entry of a tree
// unpacked below `prefix`; makes the folders on the way to each file written.
extraction_plan plan_tree(const archive_listing& listing, const std::string& prefix, const fs::path& destination,
                          const std::function<bool(const std::string&)>& wanted)
{
    extraction_plan plan;
    plan.destination = destination.string();
    entry_paths paths;
    fs::path made;  // entries mostly come folder by folder
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const archive_entry& entry = listing.entries[i];
        try {
            const std::string name = contained_name(entry);
            const bool folder = is_folder_entry(name);
            bool write = false;
            if (folder) {
                paths.add_folder(name);
            } else {
                const entry_path_t path = paths.add_file(name);
                if (path == entry_path_t::blocked)
                    throw std::runtime_error("Unable to open destination file " + destination.string());
                write = path == entry_path_t::fresh && (!wanted || wanted(name));
            }
            const fs::path parent = fs::path(prefix + name).parent_path();
            if ((folder || write) && parent != made) {
                std::error_code ignored;  // a folder that cannot be made shows when its file is opened
                fs::create_directories(parent, ignored);
                made = parent;
            }
            // A link entry is a file here: a link could lead a later entry's path elsewhere.
            if (!folder)
                plan.entries.push_back({entry, listing.data_limits[i], write ? prefix + name : "", prefix + name,
                                        file_mode(entry, is_symbolic_link(entry)), false});
        } catch (const std::runtime_error&) {
            plan.failure = std::current_exception();
            return plan;
        }
    }
    plan.failure = listing.failure;
    return plan;
}

flat_entry flat_entry_of(const archive_entry& entry)
{
    return {flattened_name(read_entry_name(entry)), shown_entry_name(entry), entry.number, entry.uncompressed_size,
            entry.crc, is_symbolic_link(entry)};
}

// Decides, in archive order, which entry makes each flattened name in
// `folder`: the first asked for, or with `last_wins` the last.
extraction_plan plan_flat(const archive_listing& listing, const fs::path& folder, const fs::path& landing,
                          const std::function<bool(const flat_entry&)>& wanted, bool last_wins)
{
    extraction_plan plan;
    std::unordered_map<std::string, size_t> claimed;  // by the planned entry at that place
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const archive_entry& entry = listing.entries[i];
        std::string name;
        try {
            name = contained_name(entry);
        } catch (const std::runtime_error&) {
            plan.failure = std::current_exception();
            return plan;
        }
        const bool link = is_symbolic_link(entry);
        if (has_control_only_name(entry)) {
            // Nothing can name its file: only checked, and told.
            plan.entries.push_back({entry, listing.data_limits[i], "", "", file_mode(entry, link), link});
            continue;
        }
        if (is_folder_entry(name))
            continue;
        const flat_entry flat = flat_entry_of(entry);
        // Asked of every entry, so that each one it leaves out can be told.
        const bool asked_for = !wanted || wanted(flat);
        const auto [claim, first] = claimed.emplace(flat.name, plan.entries.size());
        const bool make = asked_for && (first || last_wins);
        if (make && !first) {
            plan.entries[claim->second].target.clear();  // only checked now
            claim->second = plan.entries.size();
        }
        plan.entries.push_back({entry, listing.data_limits[i], make ? (folder / flat.name).string() : "",
                                (landing / flat.name).string(), file_mode(entry, link), link});
    }
    plan.failure = listing.failure;
    return plan;
}

}  // namespace

uint64_t unpacked_size(fs::path archive, uint64_t block)
{
    return unpacked_size(archive_source{std::move(archive)}, block);
}

uint64_t unpacked_size(const archive_source& archive, uint64_t block)
{
    return unpacked_need(archive, block).bytes;
}

space_need unpacked_need(const archive_source& archive, uint64_t block)
{
    zip_reader reader(archive);
    space_need need;
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        const archive_entry entry = reader.next_entry();
        if (is_folder_entry(read_entry_name(entry)))
            continue;
        // Declared sizes are the archive's word: a hostile one must not wrap the sum.
        need.bytes += std::min<uint64_t>(whole_blocks(entry.uncompressed_size, block), UINT64_MAX - need.bytes);
        ++need.files;
    }
    return need;
}

std::vector<fs::path> product_unzip(fs::path archive, fs::path destination, const std::function<bool()>& stop,
                                    const std::function<bool(const std::string&)>& wanted)
{
    return product_unzip(archive_source{std::move(archive)}, std::move(destination), stop, wanted);
}

std::vector<fs::path> product_unzip(const archive_source& archive, fs::path destination,
                                    const std::function<bool()>& stop,
                                    const std::function<bool(const std::string&)>& wanted)
{
    zip_reader reader(archive);
    std::string prefix = destination.native();
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    const extraction_plan plan = plan_tree(list_entries(reader, stop), prefix, destination, wanted);
    const std::vector<entry_outcome_t> outcomes = run_plan(archive, plan, stop);
    std::vector<fs::path> paths;
    for (size_t i = 0; i < plan.entries.size(); ++i)
        if (outcomes[i] == entry_outcome_t::made)
            paths.emplace_back(plan.entries[i].target);
    return paths;
}

std::vector<flat_entry> flat_entries(const archive_source& archive, const std::function<bool(const flat_entry&)>& wanted,
                                     const std::function<bool()>& stop, bool last_wins)
{
    zip_reader reader(archive);
    const extraction_plan plan = plan_flat(list_entries(reader, stop), fs::path(), fs::path(), wanted, last_wins);
    if (plan.failure)
        std::rethrow_exception(plan.failure);
    std::vector<flat_entry> made;
    const auto kept_link = [&](const planned_entry& planned) {
        const std::optional<std::string> target = link_target(archive, planned, stop);
        return target && is_sibling_link_target(*target);
    };
    for (const planned_entry& planned : plan.entries)
        if (!planned.target.empty() && (!planned.link || kept_link(planned)))
            made.push_back(flat_entry_of(planned.entry));
    return made;
}

flat_unpacked unpack_flat(const archive_source& archive, const fs::path& folder, const fs::path& landing,
                          const std::function<bool()>& stop, const std::function<bool(const flat_entry&)>& wanted,
                          bool last_wins)
{
    zip_reader reader(archive);
    const extraction_plan plan = plan_flat(list_entries(reader, stop), folder, landing, wanted, last_wins);
    const std::vector<entry_outcome_t> outcomes = run_plan(archive, plan, stop);
    flat_unpacked unpacked;
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        const archive_entry& entry = plan.entries[i].entry;
        const flat_entry flat = flat_entry_of(entry);
        if (has_control_only_name(entry))
            unpacked.skipped.push_back({flat, entry_skip_t::control_name});
        else if (outcomes[i] == entry_outcome_t::made)
            unpacked.names.push_back(flat.name);
        else if (outcomes[i] == entry_outcome_t::link_leads_away)
            unpacked.skipped.push_back({flat, entry_skip_t::link_leads_away});
        else if (outcomes[i] == entry_outcome_t::link_too_long)
            unpacked.skipped.push_back({flat, entry_skip_t::link_too_long});
    }
    return unpacked;
}
