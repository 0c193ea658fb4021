#include "workflow/early_unpack.h"

#include "files/disk_space.h"
#include "unpack/product.h"

#include <fcntl.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr auto unpack_stop_poll = std::chrono::milliseconds(10);

}  // namespace

uint64_t early_room_needed(uint64_t unpacked, uint64_t missing)
{
    // `unpacked` counts whole blocks already: 16 MiB cover the staging
    // folder's own folders and what the download's records take.
    const uint64_t margin = uint64_t{16} << 20;
    const uint64_t most = UINT64_MAX;
    if (unpacked > most - missing || unpacked + missing > most - margin)
        return most;
    return unpacked + missing + margin;
}

bool early_unpack_fits(const file_system_room& room, const space_need& need, uint64_t missing)
{
    return room.free >= early_room_needed(need.bytes, missing) && (!room.inodes || *room.inodes >= need.files);
}

early_unpack::early_unpack(int fd, fs::path part, fs::path install_dir, run_placement placement)
    : m_fd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1), m_part(std::move(part)), m_install_dir(std::move(install_dir)),
      m_run(std::move(placement))
{
    if (m_fd.get() < 0) {
        m_arriving.abandon();
        return;
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        m_arriving.abandon();  // the usual way after the download does it all
    }
}

early_unpack::~early_unpack()
{
    m_arriving.abandon();
    if (m_thread.joinable())
        m_thread.join();
}

std::optional<early_unpacked> early_unpack::attempt()
{
    const archive_source source{m_part, m_fd.get(), &m_arriving};
    // A file system that tells no size is not checked: a write that fails gives up.
    if (const auto room = room_in(m_install_dir)) {
        // Waits for the central directory at the end of the archive.
        if (!early_unpack_fits(*room, unpacking_need(source, room->block), m_arriving.missing()))
            return std::nullopt;
    }
    std::vector<std::string> warnings;
    staged_unpack staged = unpack_in_staging(
        source, m_install_dir, [this] { return m_arriving.given_up(); },
        [&warnings](const std::string& line) { warnings.push_back(line); }, m_run);
    return early_unpacked{std::move(staged), std::move(warnings)};
}

void early_unpack::run()
{
    std::optional<early_unpacked> result;
    try {
        result = attempt();
    } catch (...) {
        // Given up: what was unpacked went with its staging folder.
    }
    std::lock_guard<std::mutex> guard(m_end_lock);
    m_result = std::move(result);
    m_ended = true;
    m_end.notify_all();
}

std::optional<early_unpacked> early_unpack::finish(const std::function<bool()>& stop)
{
    m_arriving.complete();
    if (!m_thread.joinable())
        return std::nullopt;
    {
        std::unique_lock<std::mutex> guard(m_end_lock);
        while (!m_ended) {
            if (stop && stop()) {
                guard.unlock();
                m_arriving.abandon();
                m_thread.join();
                throw std::runtime_error("Interrupted");
            }
            m_end.wait_for(guard, unpack_stop_poll);
        }
    }
    m_thread.join();
    std::optional<early_unpacked> result = std::exchange(m_result, std::nullopt);
    // Bytes it read may have been thrown away since, even after it ended;
    // a file that kept an entry from being unpacked may have gone since.
    if (m_arriving.given_up() || (result && !still_taken(result->staged, m_install_dir)))
        result.reset();  // its staging folder goes now
    return result;
}
