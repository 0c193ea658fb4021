#include "workflow/retrieval.h"

#include "repository/connection.h"
#include "repository/download.h"
#include "unpack/product.h"
#include "files/disk_space.h"
#include "workflow/partial.h"
#include "files/placement.h"
#include "workflow/progress.h"
#include "workflow/selection.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A fresh directory of our own under the system temporary directory, so
// nothing that existed before is written into or removed, and no other
// user can plant a link on the way.
class scratch_directory {
public:
    scratch_directory()
    {
        std::string pattern = (fs::temp_directory_path() / "velkin-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "Unable to create a scratch directory in " +
                                                                          fs::temp_directory_path().string());
        m_path = pattern;
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    ~scratch_directory()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Downloads the package into the partial folder, carrying on from what an
// earlier run left there, and moves it under the package's name only once
// complete: a failed or interrupted run leaves no truncated file under that
// name, keeps an earlier archive intact, and keeps what arrived for the next.
void download_package(const std::string& package_name, const fs::path& archive, const std::string& position)
{
    partial_download partial(linux_install_path() / partial_folder_name, package_name);
    download_hooks hooks;
    hooks.checkpoint = [&](const download_state&) { partial.save(); };
    hooks.before_writing = [&](uint64_t size) { ensure_space(partial.folder(), size); };

    // Like curl and wget: on standard error, and only for a person watching.
    std::optional<progress_meter> meter;
    if (::isatty(STDERR_FILENO)) {
        meter.emplace(std::cerr, (position.empty() ? "" : position + " ") + printable_name(package_name));
        meter->resume_from(partial.state().bytes_done());
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
            meter->fit_to(size.ws_col);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    if (meter)
        hooks.progress = [&](uint64_t received, int64_t total) { meter->update(received, total, elapsed()); };
    try {
        Azure_blob_download_resumable(package_container, package_name, partial.part_path(), partial.state(), hooks);
    } catch (...) {
        if (meter)
            meter->finish(false, elapsed());
        throw;
    }
    if (meter)
        meter->finish(true, elapsed());
    partial.commit_to(archive);
}

void throw_if_stopped()
{
    if (stop_requested())
        throw std::runtime_error("Interrupted");
}

void place_files(const std::vector<fs::path>& files)
{
    const fs::path install_dir = linux_install_path();
    for (const auto& file : files) {
        const fs::path target = install_dir / file.filename();
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec)))
            copy_into_place(file, target, false, stop_requested);  // a file that turned up meanwhile is kept
    }
}

// What unpacking needs: the archive's files once in the scratch folder and
// once more in the installation folder, twice over when both share a file
// system.
void ensure_room_to_unpack(const fs::path& archive, const fs::path& scratch_parent, const fs::path& install_dir)
{
    const uint64_t unpacked = unpacked_size(archive);
    struct stat scratch_fs {}, install_fs {};
    if (::stat(scratch_parent.c_str(), &scratch_fs) == 0 && ::stat(install_dir.c_str(), &install_fs) == 0 &&
        scratch_fs.st_dev == install_fs.st_dev) {
        ensure_space(install_dir, unpacked > UINT64_MAX / 2 ? UINT64_MAX : 2 * unpacked);
        return;
    }
    ensure_space(scratch_parent, unpacked);
    ensure_space(install_dir, unpacked);
}

// The archive's place must be able to take it before a byte is fetched: a
// folder of that name, or a name the file system cannot hold, fails now
// rather than after the whole download.
void ensure_archive_can_land(const fs::path& archive)
{
    std::error_code ec;
    const long longest = ::pathconf(archive.parent_path().c_str(), _PC_NAME_MAX);
    if (fs::is_directory(fs::symlink_status(archive, ec)) ||
        (longest > 0 && archive.filename().native().size() > static_cast<size_t>(longest)))
        throw std::runtime_error("Failed to open destination file.");
}

}  // namespace

fs::path linux_home_path()
{
    const char* home = std::getenv("HOME");
    if (!home)
        throw std::runtime_error("HOME is not set: cannot find the installation directory");
    return fs::path(home);
}

fs::path linux_install_path()
{
    return linux_home_path() / "corvane";
}

void get_product(std::string package_name, std::string position)
{
    if (!is_contained_relative_name(package_name))
        throw std::runtime_error("Refusing package name outside the installation directory: " + package_name);
    const fs::path archive = linux_install_path() / package_name;
    const fs::path parent = archive.parent_path();
    if (!fs::is_directory(parent))
        fs::create_directory(parent);

    scratch_directory scratch;
    try {
        ensure_archive_can_land(archive);
        download_package(package_name, archive, position);
        throw_if_stopped();
        ensure_room_to_unpack(archive, scratch.path().parent_path(), linux_install_path());
        place_files(product_unzip(archive, scratch.path() / package_name, stop_requested));
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
}
