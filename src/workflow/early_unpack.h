#pragma once

#include "files/arriving_file.h"
#include "files/file_descriptor.h"
#include "workflow/installation.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// What the unpacking while the bytes arrived left for the placing.
struct early_unpacked {
    staged_unpack staged;
    std::vector<std::string> warnings;  // the skipped entries, to be told before placing
};

// Unpacks a package in a staging folder of the installation folder while
// its bytes are still arriving in the download's file, on a thread of its
// own (its inflating pool beside it), so that placing can follow the last
// byte at once. Every read waits until its bytes have landed. Nothing is
// placed here, and nothing is said: any trouble (an archive that is not
// what it claims, bytes thrown away and fetched again, too little room for
// the files and the rest of the download) only makes it give up, and the
// archive is then unpacked the usual way once complete, which tells what is
// wrong as it always has.
class early_unpack {
public:
    // Starts reading the file open at `fd` through a descriptor of its own
    // (`part` names it in nothing the user sees), deciding what to unpack by
    // `placement` as it stands now; without a thread to spare it gives up at once.
    early_unpack(int fd, std::filesystem::path part, std::filesystem::path install_dir,
                 run_placement placement = {});
    // Gives up and waits for the thread: its staging folder goes.
    ~early_unpack();
    early_unpack(const early_unpack&) = delete;
    early_unpack& operator=(const early_unpack&) = delete;

    // What the download tells as bytes land, and when it throws them away.
    arriving_file& arriving() { return m_arriving; }

    // Once the download is complete and verified: waits for the unpacking,
    // asking `stop` (on this thread) every few milliseconds. Nothing when it
    // gave up. Throws std::runtime_error "Interrupted" once `stop` says true.
    std::optional<early_unpacked> finish(const std::function<bool()>& stop);

private:
    std::optional<early_unpacked> attempt();
    void run();

    arriving_file m_arriving;
    file_descriptor m_fd;
    std::filesystem::path m_part;
    std::filesystem::path m_install_dir;
    run_placement m_run;
    std::optional<early_unpacked> m_result;  // set by the thread as it ends
    std::mutex m_end_lock;
    std::condition_variable m_end;
    bool m_ended = false;
    std::thread m_thread;
};

// Room the unpacking while the bytes arrive asks to stay free: the unpacked
// size (in whole blocks), the bytes still to come, and a margin for folders.
uint64_t early_room_needed(uint64_t unpacked, uint64_t missing);
// Whether the unpacking that `need` says, with `missing` bytes still to
// come, may start on a file system with `room`: its bytes and (where the
// file system counts them) its inodes. Short of either it is left to the
// install after the download, whose check tells what is short before any
// file is written.
bool early_unpack_fits(const file_system_room& room, const space_need& need, uint64_t missing);
