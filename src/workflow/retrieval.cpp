#include "workflow/retrieval.h"

#include "repository/connection.h"
#include "repository/download.h"
#include "unpack/product.h"
#include "files/disk_space.h"
#include "workflow/installation.h"
#include "workflow/partial.h"
#include "workflow/progress.h"
#include "workflow/selection.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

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

    try {
        ensure_archive_can_land(archive);
        download_package(package_name, archive, position);
        throw_if_stopped();
        // Names from the archive: shown escaped, like every name.
        install_archive(archive, linux_install_path(), stop_requested,
                        [](const std::string& line) { std::cerr << printable_name(line) << std::endl; });
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
}
