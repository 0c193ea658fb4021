#include "workflow/installation.h"

#include "files/disk_space.h"
#include "files/file_descriptor.h"
#include "files/placement.h"
#include "files/staging.h"
#include "repository/download/archive_record.h"
#include "repository/download/partial_download.h"
#include "unpack/extraction.h"
#include "unpack/product.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A file placed under one of these would break later runs, or be removed
// by one as debris.
bool is_reserved_name(const std::string& name)
{
    return name == partial_folder_name || name == known_folder_name || starts_with(name, placement_prefix) ||
           starts_with(name, staging_prefix);
}

// Whether a file, a folder or a link stands under `name` in `install_dir`.
bool name_taken(const fs::path& install_dir, std::string_view name)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(install_dir / name, ec));
}

std::string why_skipped(const skipped_entry& skipped, const fs::path& install_dir)
{
    switch (skipped.why) {
    case entry_skip_t::link_too_long:
        return "its link target is longer than 4,095 bytes";
    case entry_skip_t::link_leads_away:
        return "its link target leads out of " + install_dir.string();
    case entry_skip_t::control_name:
        break;
    }
    // Read, ".\x02" is "." and "..\x02" "..": names of folders.
    if (!skipped.entry.name.empty())
        return "its file name is \"" + skipped.entry.name + "\" once its control characters are left out";
    return "its file name is nothing but control characters";
}

}  // namespace

void remove_abandoned_around(const fs::path& archive, const fs::path& install_dir)
{
    remove_abandoned(install_dir);
    if (archive.parent_path() != install_dir)
        remove_abandoned(archive.parent_path());
}

bool still_taken(const staged_unpack& staged, const fs::path& install_dir)
{
    for (const auto& name : staged.found_in_place)
        if (!name_taken(install_dir, name))
            return false;
    return true;
}

staged_unpack unpack_in_staging(const archive_source& archive, const fs::path& install_dir,
                                const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn,
                                const run_placement& run)
{
    staged_unpack staged;
    staged.staging = std::make_unique<staging_folder>(install_dir);
    staged.replace = run.overwrite;
    // Decided in archive order before anything is inflated: only the files
    // that will be placed are written at all.
    std::vector<std::pair<uint64_t, std::string>> warnings;  // by entry, told in archive order
    const auto skipping = [&](const flat_entry& entry, const std::string& why) {
        warnings.emplace_back(entry.number, "Skipping archive entry " + entry.shown + ": " + why);
    };
    // By name, the line for its last entry: the one that would be placed
    // when replacing, as a re-run's comparison finds it.
    std::unordered_map<std::string, std::pair<uint64_t, std::string>> kept;
    const folder_handle in_place(install_dir.string());
    const auto wanted = [&](const flat_entry& entry) {
        if (is_reserved_name(entry.name)) {
            skipping(entry, "velkin keeps that name for its own use in " + install_dir.string());
            return false;
        }
        const placing_t placing = placing_of(run, entry.name, standing_at(in_place, entry.name));
        if (placing == placing_t::place)
            return true;
        if (auto line = kept_line(placing, install_dir / entry.name))
            kept[entry.name] = {entry.number, std::move(*line)};
        // Left to a package's archive whatever stands there now, not kept for it.
        if (run.packages.count(entry.name) == 0)
            staged.found_in_place.push_back(entry.name);
        return false;
    };
    // Replacing, of two entries with one name the last stands, as unzip -o -j leaves it.
    flat_unpacked unpacked =
        unpack_flat(archive, staged.staging->files(), install_dir, stop, wanted, run.overwrite, true);
    for (const auto& line : kept)
        warnings.push_back(line.second);
    for (const auto& skipped : unpacked.skipped)
        skipping(skipped.entry, why_skipped(skipped, install_dir));
    std::stable_sort(warnings.begin(), warnings.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [number, line] : warnings)
        if (warn)
            warn(line);
    staged.files = std::move(unpacked.names);
    return staged;
}

void place_staged(const staged_unpack& staged, const fs::path& install_dir, const std::function<bool()>& stop)
{
    run_placement run;
    place_staged(staged, install_dir, stop, run);
}

void place_staged(const staged_unpack& staged, const fs::path& install_dir, const std::function<bool()>& stop,
                  run_placement& run)
{
    // Renamed between folders held open: no call walks their paths again.
    const folder_handle from(staged.staging->files().string());
    const folder_handle to(install_dir.string());
    std::string from_name, name;
    run.placed.reserve(staged.files.size() + staged.found_in_place.size(),
                       staged.files.bytes() + staged.found_in_place.bytes());
    for (const std::string_view staged_path : staged.files) {
        if (stop && stop())
            throw std::runtime_error("Interrupted");
        from_name.assign(staged_path);
        name.assign(staged_path.substr(staged_path.find('/') + 1));
        // Either way, a folder that turned up meanwhile is kept; without
        // replacing, so is a file.
        const bool placed = staged.replace ? rename_into_place(staged.staging->files() / from_name, install_dir / name)
                                           : move_into_place(from, from_name, to, name);
        if (placed)
            run.placed.insert(name);
    }
    run.placed.insert(staged.found_in_place.begin(), staged.found_in_place.end());
}

std::optional<archive_in_place> compare_with_archive(const fs::path& archive, const fs::path& install_dir,
                                                     const run_placement& run, const std::function<bool()>& stop)
{
    try {
        archive_in_place found;
        const auto compare = [&](const flat_entry& entry) {
            found.names.push_back(entry.name);
            const fs::path path = install_dir / entry.name;
            const standing_t standing = standing_at(path);
            const placing_t placing = placing_of(run, entry.name, standing);
            if (auto line = kept_line(placing, path))
                found.kept.push_back(std::move(*line));
            if (placing == placing_t::place && (standing == standing_t::nothing || !holds_entry(path, entry, stop)))
                found.to_place.push_back(entry.name);
        };
        flat_entries(
            archive_source{archive}, [](const flat_entry& entry) { return !is_reserved_name(entry.name); }, compare,
            stop, run.overwrite);
        return found;
    } catch (const std::runtime_error&) {
        if (stop && stop())
            throw std::runtime_error("Interrupted");
        return std::nullopt;  // unpacking it says what is wrong, in its own words
    }
}

bool holds_everything_of(const fs::path& archive, const fs::path& install_dir)
{
    const auto found = compare_with_archive(archive, install_dir, {}, {});
    return found && found->to_place.empty();
}

space_need unpacking_need(const archive_source& archive, uint64_t block)
{
    space_need need = unpacked_need(archive, block);
    // The staging folder, and the small folders its threads make the files in.
    const uint64_t folders = staging_folders_for(need.files);
    need.bytes += std::min(folders * block, UINT64_MAX - need.bytes);
    need.files += staging_folder_inodes + folders;
    return need;
}

void install_archive(const fs::path& archive, const fs::path& install_dir, const std::function<bool()>& stop,
                     const std::function<void(const std::string&)>& warn)
{
    run_placement run;
    install_archive(archive, install_dir, stop, warn, run);
}

void install_archive(const fs::path& archive, const fs::path& install_dir, const std::function<bool()>& stop,
                     const std::function<void(const std::string&)>& warn, run_placement& run)
{
    remove_abandoned_around(archive, install_dir);
    ensure_space(install_dir, [&archive](uint64_t block) { return unpacking_need(archive_source{archive}, block); });
    place_staged(unpack_in_staging(archive_source{archive}, install_dir, stop, warn, run), install_dir, stop, run);
}

void reinstall_archive(const fs::path& archive, const fs::path& install_dir, const std::function<bool()>& stop,
                       const std::function<void(const std::string&)>& warn, run_placement& run)
{
    const auto found = compare_with_archive(archive, install_dir, run, stop);
    if (found && found->to_place.empty()) {
        for (const auto& line : found->kept)
            if (warn)
                warn(line);
        run.placed.insert(found->names.begin(), found->names.end());
        return;
    }
    run_placement only = run;
    if (found) {
        only.only.emplace();
        for (const std::string_view name : found->to_place)
            only.only->emplace(name);
    }
    install_archive(archive, install_dir, stop, warn, only);
    run.placed = std::move(only.placed);
}
