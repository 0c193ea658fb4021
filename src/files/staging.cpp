#include "files/staging.h"

#include "files/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

const char* const staging_prefix = ".velkin-unpack-";

namespace {

const char* const hold_name = "owner";
const char* const files_name = "files";

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Opens the hold file of a staging folder. A folder without one is of a
// run killed before it held it, or of a run making it this instant: making
// the file here first makes that run give the folder up and make another.
file_descriptor open_hold(const fs::path& folder)
{
    const std::string hold = (folder / hold_name).string();
    file_descriptor fd(::open(hold.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT)
        fd = file_descriptor(::open(hold.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd;
}

// Whether `fd` is still the file at `path`, and not one made there since.
bool still_at(int fd, const fs::path& path)
{
    struct stat open_one {}, named {};
    return ::fstat(fd, &open_one) == 0 && ::lstat(path.c_str(), &named) == 0 && open_one.st_ino == named.st_ino &&
           open_one.st_dev == named.st_dev;
}

// Removes the empty folders directly inside `folder`, one call each: what
// remove_all would do for each with five calls more. Anything else stays.
void remove_empty_folders_in(const fs::path& folder)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing)
        return;
    const int fd = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            (void)::unlinkat(fd, entry->d_name, AT_REMOVEDIR);  // one that is not empty goes with remove_all
    }
}

}  // namespace

staging_folder::staging_folder(const fs::path& parent)
{
    const auto cannot = [&](int error) {
        return std::system_error(error, std::generic_category(), "Unable to create a staging folder in " + parent.string());
    };
    for (int attempt = 0;; ++attempt) {
        std::string pattern = (parent / (std::string(staging_prefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw cannot(errno);
        m_hold = file_descriptor(
            ::open((pattern + "/" + hold_name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_hold.get() < 0 && errno != EEXIST) {
            const int error = errno;
            ::rmdir(pattern.c_str());
            throw cannot(error);
        }
        // Otherwise a sweep of another run took the new folder for abandoned
        // in the instant between making and holding it, and removes it.
        if (hold_as_owner(m_hold.get())) {
            m_path = pattern;
            break;
        }
        if (attempt == 8)
            throw cannot(EAGAIN);
    }
    m_files = m_path / files_name;
    std::error_code ec;
    if (!fs::create_directory(m_files, ec)) {
        fs::remove_all(m_path, ec);
        throw cannot(ec ? ec.value() : EEXIST);
    }
}

staging_folder::~staging_folder()
{
    // Held until it is gone, so no sweep meets it half removed. Unpacking
    // leaves many small folders in files(), mostly emptied by the placing.
    remove_empty_folders_in(m_files);
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void remove_abandoned(const fs::path& folder)
{
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (starts_with(name, staging_prefix) || starts_with(name, placement_prefix))
            candidates.push_back(it->path());
    }
    for (const auto& path : candidates) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        if (S_ISDIR(info.st_mode) && starts_with(path.filename().string(), staging_prefix)) {
            const file_descriptor hold = open_hold(path);
            if (hold_as_owner(hold.get()))
                fs::remove_all(path, ec);
        } else if (S_ISREG(info.st_mode) && starts_with(path.filename().string(), placement_prefix)) {
            // Open for writing: where flock is emulated by byte-range locks (NFS)
            // an exclusive one needs it.
            const file_descriptor temporary(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (hold_as_owner(temporary.get()) && still_at(temporary.get(), path))
                ::unlink(path.c_str());
        }
    }
}
