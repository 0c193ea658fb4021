#include "unpack/product.h"

#include "files/file_descriptor.h"
#include "unpack/entry_copy.h"
#include "unpack/ordered_pool.h"
#include "unpack/zip_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Past a few threads the disk sets the pace, and each thread may hold 4 MiB
// (a bzip2 decoder and its buffers).
constexpr unsigned most_threads = 8;
constexpr uint64_t records_between_stop_checks = 1024;

struct planned_entry {
    archive_entry entry;
    bool write;  // false: checked, not written
};

// The file entries to inflate, in archive order, up to the first entry
// that cannot be: its failure counts only after theirs.
struct extraction_plan {
    std::vector<planned_entry> files;
    std::exception_ptr failure;
};

void throw_if_stopped(const std::function<bool()>& stop)
{
    if (stop && stop())
        throw std::runtime_error("Interrupted");
}

// Reads the central directory and decides, in archive order, what becomes
// of every entry; makes the folders on the way to each file written.
extraction_plan plan_extraction(zip_reader& reader, const std::string& prefix, const fs::path& destination,
                                const std::function<bool()>& stop,
                                const std::function<bool(const std::string&)>& wanted)
{
    extraction_plan plan;
    entry_paths paths;
    fs::path made;  // entries mostly come folder by folder
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        if (i % records_between_stop_checks == 0)
            throw_if_stopped(stop);
        try {
            archive_entry entry = reader.next_entry();
            if (!is_contained_relative_name(entry.name))
                throw std::runtime_error("Refusing archive entry outside the destination: " + entry.name);
            const bool folder = is_folder_entry(entry.name);
            bool write = false;
            if (folder) {
                paths.add_folder(entry.name);
            } else {
                const entry_path_t path = paths.add_file(entry.name);
                if (path == entry_path_t::blocked)
                    throw std::runtime_error("Unable to open destination file " + destination.string());
                write = path == entry_path_t::fresh && (!wanted || wanted(entry.name));
            }
            const fs::path parent = fs::path(prefix + entry.name).parent_path();
            if ((folder || write) && parent != made) {
                std::error_code ignored;  // a folder that cannot be made shows when its file is opened
                fs::create_directories(parent, ignored);
                made = parent;
            }
            if (!folder)
                plan.files.push_back({std::move(entry), write});
        } catch (const std::runtime_error&) {
            plan.failure = std::current_exception();
            break;
        }
    }
    return plan;
}

// What one inflating thread keeps from entry to entry.
struct inflating_thread {
    std::unique_ptr<zip_reader> reader;
    entry_buffers buffers;
};

// Inflates the planned entries on the pool; `written` marks the files made.
void inflate_planned(const archive_source& archive, const extraction_plan& plan, const std::string& prefix,
                     const fs::path& destination, const std::function<bool()>& stop, std::vector<char>& written)
{
    const unsigned threads = pool_size(most_threads);
    std::vector<inflating_thread> own(threads);
    run_in_order(plan.files.size(), threads, stop,
                 [&](unsigned worker, size_t index, const std::function<bool()>& abandoned) {
                     inflating_thread& thread = own[worker];
                     if (!thread.reader)
                         thread.reader = std::make_unique<zip_reader>(archive);
                     const planned_entry& planned = plan.files[index];
                     thread.reader->open_entry(planned.entry);
                     const std::string target = prefix + planned.entry.name;
                     // A file already there is kept: the entry is only checked.
                     const int fd = planned.write
                                        ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                                        : -1;
                     if (planned.write && fd < 0 && errno != EEXIST)
                         throw std::runtime_error("Unable to open destination file " + destination.string());
                     file_descriptor file(fd);
                     copy_entry(*thread.reader, planned.entry, file.get(), target, thread.buffers, abandoned);
                     if (file.get() >= 0 && file.close() != 0)
                         throw std::runtime_error("Failed to write file " + target);
                     written[index] = fd >= 0 ? 1 : 0;
                 });
}

}  // namespace

uint64_t unpacked_size(fs::path archive)
{
    return unpacked_size(archive_source{std::move(archive)});
}

uint64_t unpacked_size(const archive_source& archive)
{
    zip_reader reader(archive);
    uint64_t total = 0;
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        const archive_entry entry = reader.next_entry();
        if (is_folder_entry(entry.name))
            continue;
        // Declared sizes are the archive's word: a hostile one must not wrap the sum.
        total += std::min<uint64_t>(entry.uncompressed_size, UINT64_MAX - total);
    }
    return total;
}

std::vector<fs::path> product_unzip(fs::path archive, fs::path destination, const std::function<bool()>& stop,
                                    const std::function<bool(const std::string&)>& wanted)
{
    return product_unzip(archive_source{std::move(archive)}, std::move(destination), stop, wanted);
}

std::vector<fs::path> product_unzip(const archive_source& archive, fs::path destination,
                                    const std::function<bool()>& stop,
                                    const std::function<bool(const std::string&)>& wanted)
{
    zip_reader reader(archive);
    std::string prefix = destination.native();
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';

    const extraction_plan plan = plan_extraction(reader, prefix, destination, stop, wanted);
    std::vector<char> written(plan.files.size(), 0);
    inflate_planned(archive, plan, prefix, destination, stop, written);
    if (plan.failure)
        std::rethrow_exception(plan.failure);

    std::vector<fs::path> paths;
    for (size_t i = 0; i < plan.files.size(); ++i)
        if (written[i])
            paths.emplace_back(prefix + plan.files[i].entry.name);
    return paths;
}
