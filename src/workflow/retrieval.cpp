#include "workflow/retrieval.h"

#include "files/disk_space.h"
#include "repository/download/archive_record.h"
#include "repository/download/chunk_plan.h"
#include "repository/download/download.h"
#include "repository/download/local_copy.h"
#include "repository/settings.h"
#include "text/explained_error.h"
#include "unpack/entry_names.h"
#include "workflow/early_unpack.h"
#include "workflow/installation.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Which parts of the file hold their bytes.
std::vector<byte_range> landed_ranges(const download_state& state)
{
    std::vector<byte_range> ranges;
    ranges.reserve(state.chunk_done.size());
    for (size_t i = 0; i < state.chunk_done.size(); ++i)
        ranges.emplace_back(state.chunk_start(i), state.chunk_start(i) + state.chunk_done[i]);
    return ranges;
}

// Downloads the package into the partial folder, carrying on from what an
// earlier run left there, and moves it under the package's name only once
// complete: a failed or interrupted run leaves no truncated file under that
// name, keeps an earlier archive intact, and keeps what arrived for the next.
// Meanwhile `early` unpacks what has landed.
void download_package(repository_session& session, partial_download& partial, const std::string& package_name,
                      const listed_blob_t& listed, const fs::path& archive, const std::string& position,
                      const workflow_console& console, early_unpack& early)
{
    download_hooks hooks;
    hooks.before_writing = [&](uint64_t size) { ensure_space(partial.folder(), size); };
    hooks.progress = console.download_progress;
    hooks.landed = [&early](const download_state& state) { early.arriving().landed(state.size, landed_ranges(state)); };
    hooks.discarded = [&early] { early.arriving().discarded(); };
    std::string digest;
    hooks.verified = [&digest](const std::string& xxh3_hex) { digest = xxh3_hex; };
    if (console.download_started)
        console.download_started((position.empty() ? "" : position + " ") + package_name,
                                 kept_download_fits(partial.state(), listed) ? partial.state().bytes_done() : 0);
    try {
        Azure_blob_download(session, package_container, package_name, partial, hooks, listed);
    } catch (...) {
        if (console.download_finished)
            console.download_finished(false);
        throw;
    }
    if (console.download_finished)
        console.download_finished(true);
    archive_record_t record{package_name, partial.state().size, partial.state().etag, digest, {}};
    record.file = partial.commit_to(archive, session.stop_check());
    // What tells this very blob again, so that a later run fetches it only once it changed.
    if (!digest.empty())
        save_archive_record(linux_install_path() / known_folder_name, record);
}

void throw_if_stopped(const repository_session& session)
{
    if (session.stop_requested())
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

void get_product(repository_session& session, std::string package_name, std::string position,
                 const workflow_console& console, const listed_blob_t& listed)
{
    run_placement run;
    get_product(session, std::move(package_name), std::move(position), console, listed, run);
}

void get_product(repository_session& session, std::string package_name, std::string position,
                 const workflow_console& console, const listed_blob_t& listed, run_placement& run)
{
    if (!is_contained_relative_name(package_name))
        throw std::runtime_error("Refusing package name outside the installation directory: " + package_name);
    const fs::path archive = linux_install_path() / package_name;
    const fs::path parent = archive.parent_path();
    if (!fs::is_directory(parent))
        fs::create_directory(parent);

    try {
        ensure_archive_can_land(archive);
        // What killed runs left goes first: it must not stand in the way of
        // the free-space check of the download.
        remove_abandoned_around(archive, linux_install_path());
        const auto warn = [&console](const std::string& line) {
            if (console.warn)
                console.warn(line);
        };
        // The package's own archive is never replaced by a file of the run.
        run.packages.insert(package_name);
        // Nothing new: the archive in place is the very blob listed. Only
        // what of it is missing here (or differs, to be replaced) is placed
        // again, as after a download.
        if (is_listed_blob(archive, package_name, listed, linux_install_path() / known_folder_name,
                           session.stop_check())) {
            discard_partial_download(linux_install_path() / partial_folder_name, package_name);
            reinstall_archive(archive, linux_install_path(), session.stop_check(), warn, run);
            return;
        }
        std::optional<early_unpacked> early_result;
        {
            partial_download partial(linux_install_path() / partial_folder_name, package_name);
            early_unpack early(partial.descriptor(), partial.part_path(), linux_install_path(), run);
            download_package(session, partial, package_name, listed, archive, position, console, early);
            throw_if_stopped(session);
            // The archive is whole and verified: only now may its files be placed.
            early_result = early.finish(session.stop_check());
        }
        if (!early_result) {
            install_archive(archive, linux_install_path(), session.stop_check(), warn, run);
            return;
        }
        for (const auto& line : early_result->warnings)
            warn(line);
        place_staged(early_result->staged, linux_install_path(), session.stop_check(), run);
    } catch (const explained_error&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
}
