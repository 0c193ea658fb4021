#include "workflow/installation.h"

#include "files/disk_space.h"
#include "files/placement.h"
#include "files/staging.h"
#include "unpack/product.h"
#include "repository/partial_download.h"

#include <stdexcept>
#include <system_error>
#include <unordered_set>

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
    return name == partial_folder_name || starts_with(name, placement_prefix) || starts_with(name, staging_prefix);
}

}  // namespace

void install_archive(const fs::path& archive, const fs::path& install_dir, const std::function<bool()>& stop,
                     const std::function<void(const std::string&)>& warn)
{
    remove_abandoned(install_dir);
    if (archive.parent_path() != install_dir)
        remove_abandoned(archive.parent_path());
    ensure_space(install_dir, unpacked_size(archive));

    staging_folder staging(install_dir);
    // Decided in archive order before anything is inflated: only the files
    // that will be placed are written at all.
    std::unordered_set<std::string> claimed;
    const auto wanted = [&](const std::string& entry_name) {
        const std::string name = fs::path(entry_name).filename().string();
        if (is_reserved_name(name)) {
            if (warn)
                warn("Skipping archive entry " + entry_name + ": velkin keeps that name for its own use in " +
                     install_dir.string());
            return false;
        }
        std::error_code ec;
        return claimed.insert(name).second && !fs::exists(fs::symlink_status(install_dir / name, ec));
    };
    for (const auto& file : product_unzip(archive, staging.files(), stop, wanted)) {
        if (stop && stop())
            throw std::runtime_error("Interrupted");
        link_into_place(file, install_dir / file.filename());  // a file that turned up meanwhile is kept
    }
}
