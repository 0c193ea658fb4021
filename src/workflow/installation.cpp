#include "workflow/installation.h"

#include "files/disk_space.h"
#include "files/placement.h"
#include "files/staging.h"
#include "repository/download/archive_record.h"
#include "repository/download/partial_download.h"
#include "unpack/product.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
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
bool name_taken(const fs::path& install_dir, const std::string& name)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(install_dir / name, ec));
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
                                const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn)
{
    staged_unpack staged;
    staged.staging = std::make_unique<staging_folder>(install_dir);
    // Decided in archive order before anything is inflated: only the files
    // that will be placed are written at all.
    std::vector<std::pair<uint64_t, std::string>> warnings;  // by entry, told in archive order
    const auto skipping = [&](const flat_entry& entry, const std::string& why) {
        warnings.emplace_back(entry.number, "Skipping archive entry " + entry.shown + ": " + why);
    };
    const auto wanted = [&](const flat_entry& entry) {
        if (is_reserved_name(entry.name)) {
            skipping(entry, "velkin keeps that name for its own use in " + install_dir.string());
            return false;
        }
        if (!name_taken(install_dir, entry.name))
            return true;
        staged.found_in_place.push_back(entry.name);
        return false;
    };
    const flat_unpacked unpacked = unpack_flat(archive, staged.staging->files(), install_dir, stop, wanted);
    for (const auto& link : unpacked.skipped_links)
        skipping(link.entry, link.why == link_skip_t::too_long ? "its link target is longer than 4,095 bytes"
                                                               : "its link target leads out of " + install_dir.string());
    std::stable_sort(warnings.begin(), warnings.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [number, line] : warnings)
        if (warn)
            warn(line);
    for (const auto& name : unpacked.names)
        staged.files.push_back(staged.staging->files() / name);
    return staged;
}

void place_staged(const staged_unpack& staged, const fs::path& install_dir, const std::function<bool()>& stop)
{
    for (const auto& file : staged.files) {
        if (stop && stop())
            throw std::runtime_error("Interrupted");
        link_into_place(file, install_dir / file.filename());  // a file that turned up meanwhile is kept
    }
}

bool holds_everything_of(const fs::path& archive, const fs::path& install_dir)
{
    try {
        const auto names =
            flat_names(archive_source{archive}, [](const flat_entry& entry) { return !is_reserved_name(entry.name); });
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& name) { return name_taken(install_dir, name); });
    } catch (const std::runtime_error&) {
        return false;  // unpacking it says what is wrong, in its own words
    }
}

void install_archive(const fs::path& archive, const fs::path& install_dir, const std::function<bool()>& stop,
                     const std::function<void(const std::string&)>& warn)
{
    remove_abandoned_around(archive, install_dir);
    ensure_space(install_dir, unpacked_size(archive));
    place_staged(unpack_in_staging(archive_source{archive}, install_dir, stop, warn), install_dir, stop);
}
