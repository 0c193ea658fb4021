#include "files/file_identity.h"

#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

constexpr int64_t nanoseconds_per_second = 1000000000;

int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * nanoseconds_per_second + time.tv_nsec;
}

int64_t clock_ns(clockid_t clock)
{
    struct timespec now {};
    (void)::clock_gettime(clock, &now);
    return nanoseconds(now);
}

// How long a change must lie behind the clock before no later write can
// carry the same time: file times come from the kernel's coarse clock, a
// tick behind at most.
int64_t settling_time_ns(const file_identity& identity)
{
    if (identity.modified_ns % nanoseconds_per_second == 0 && identity.changed_ns % nanoseconds_per_second == 0)
        return 2 * nanoseconds_per_second;  // whole seconds (or two, as FAT keeps them)
    struct timespec tick {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0)
        tick.tv_nsec = 10000000;
    return 2 * nanoseconds(tick) + 1000000;
}

}  // namespace

std::optional<file_identity> identity_of(int fd)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return file_identity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                         static_cast<uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                         nanoseconds(status.st_ctim)};
}

std::optional<file_identity> settled_identity(int fd)
{
    // Waiting longer than this is not worth it: the file is hashed next time.
    constexpr int64_t longest_wait_ns = 50000000;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto identity = identity_of(fd);
        if (!identity)
            return std::nullopt;
        // Every change sets the change time, whatever it does to the other.
        const int64_t wait = identity->changed_ns + settling_time_ns(*identity) - clock_ns(CLOCK_REALTIME);
        if (wait <= 0)
            return identity;
        if (wait > longest_wait_ns)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    return std::nullopt;  // still being written to
}

identity_across_read identity_across(int fd, const std::function<void()>& read)
{
    // Only started, not waited for: what is dirty is written back in the background.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    const auto settled = settled_identity(fd);
    const auto before = settled ? settled : identity_of(fd);
    read();
    identity_across_read result;
    result.unchanged = before && identity_of(fd) == before;
    if (result.unchanged)
        result.identity = settled;
    return result;
}

bool moved_unchanged(const file_identity& written, const file_identity& landed)
{
    return written.device == landed.device && written.inode == landed.inode && written.size == landed.size &&
           written.modified_ns == landed.modified_ns && written.changed_ns <= landed.changed_ns;
}

std::optional<file_identity> identity_after_move(const file_identity& written, const file_identity& landed,
                                                 const std::filesystem::path& path)
{
    if (!moved_unchanged(written, landed))
        return std::nullopt;
    const file_descriptor named(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto now = settled_identity(named.get());
    if (now != landed)
        return std::nullopt;  // written to, or replaced, since the move
    return now;
}

write_lease::write_lease(int fd) : m_fd(fd), m_state(state_t::unsupported)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
        m_state = state_t::held;
    else if (errno == EAGAIN)
        m_state = state_t::open_elsewhere;
}

bool write_lease::broken() const
{
    return m_state == state_t::held && ::fcntl(m_fd, F_GETLEASE) != F_WRLCK;
}

void write_lease::release()
{
    if (m_state != state_t::held || m_released)
        return;
    m_released = true;
    (void)::fcntl(m_fd, F_SETLEASE, F_UNLCK);  // a descriptor closed later drops it too
}

std::optional<file_identity> identity_across_move(int fd, const std::function<void()>& move)
{
    const write_lease lease(fd);
    move();
    const auto landed = identity_of(fd);
    if (lease.state() == write_lease::state_t::open_elsewhere || lease.broken())
        return std::nullopt;
    return landed;  // the lease released after the look
}
