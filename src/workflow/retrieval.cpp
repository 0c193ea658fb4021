#include "workflow/retrieval.h"

#include "repository/connection.h"
#include "repository/download.h"
#include "unpack/product.h"
#include "workflow/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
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

// A download lands beside the archive under a temporary name and replaces
// the archive only once complete, so a failed run leaves no truncated file
// under the package's name and keeps an earlier archive intact.
class partial_download {
public:
    explicit partial_download(const fs::path& directory)
    {
        std::string pattern = (directory / ".velkin-download-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("Failed to open destination file.");
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);  // mkstemp's 0600 would make the archive private
        ::close(fd);
        m_path = pattern;
    }
    partial_download(const partial_download&) = delete;
    partial_download& operator=(const partial_download&) = delete;
    ~partial_download()
    {
        if (!m_committed) {
            std::error_code ignored;
            fs::remove(m_path, ignored);
        }
    }
    const fs::path& path() const { return m_path; }
    void commit_to(const fs::path& target)
    {
        fs::rename(m_path, target);
        m_committed = true;
    }

private:
    fs::path m_path;
    bool m_committed = false;
};

void download_package(const std::string& package_name, const fs::path& archive)
{
    partial_download partial(archive.parent_path());
    if (::isatty(STDOUT_FILENO)) {
        progress_meter meter(std::cout);
        const auto start = std::chrono::steady_clock::now();
        auto show = [&](uint64_t received, int64_t total) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            meter.update(received, total, elapsed.count());
        };
        try {
            Azure_blob_download(package_container, package_name, partial.path(), show);
        } catch (...) {
            meter.finish();
            throw;
        }
        meter.finish();
    } else {
        Azure_blob_download(package_container, package_name, partial.path());
    }
    partial.commit_to(archive);
}

void place_files(const std::vector<fs::path>& files)
{
    const fs::path install_dir = linux_install_path();
    for (const auto& file : files) {
        const fs::path target = install_dir / file.filename();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec)))
            continue;
        if (fs::copy_file(file, target, fs::copy_options::none, ec) || ec == std::errc::file_exists)
            continue;
        std::error_code ignored;
        fs::remove(target, ignored);  // what we began to copy, not a file of the user's
        throw std::runtime_error("Failed to place file " + target.string() + ": " + ec.message());
    }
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

void get_product(std::string package_name)
{
    if (!is_contained_relative_name(package_name))
        throw std::runtime_error("Refusing package name outside the installation directory: " + package_name);
    const fs::path archive = linux_install_path() / package_name;
    const fs::path parent = archive.parent_path();
    if (!fs::is_directory(parent))
        fs::create_directory(parent);

    scratch_directory scratch;
    try {
        download_package(package_name, archive);
        place_files(product_unzip(archive, scratch.path() / package_name));
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
}
