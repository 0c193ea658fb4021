#include "unpack/extraction.h"

#include "files/file_descriptor.h"
#include "text/explained_error.h"
#include "unpack/entry_arrival.h"
#include "unpack/entry_copy.h"
#include "unpack/entry_methods.h"
#include "unpack/entry_names.h"
#include "unpack/entry_overlap.h"
#include "unpack/ordered_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Past a few threads the disk sets the pace, and each thread may hold 4 MiB
// (a bzip2 decoder and its buffers).
constexpr unsigned most_threads = 8;
// The longest target a symbolic link takes: PATH_MAX, its NUL included.
constexpr uint64_t longest_link_target = 4095;
// With a folder per worker, each folder takes this many entries at most:
// the names of a small folder fit one block of it, where the file system
// adds a name, and finds it again to move it out in the order it came,
// without going through an index of the folder as it does in a large one.
constexpr unsigned made_per_folder = 64;

// What one unpacking thread keeps from entry to entry.
struct unpacking_thread {
    std::unique_ptr<archive_file> file;
    entry_decoder decoder;
    std::unique_ptr<folder_handle> made_in;  // where it makes entries
    uint32_t folder = 0;                     // with a folder per worker, its number
    unsigned folders = 0;                    // with a folder per worker, those it made
    unsigned made_here = 0;                  // entries it was to make in made_in
};

bool makes(entry_action_t action)
{
    return action == entry_action_t::make || action == entry_action_t::make_link;
}

// The folder `thread` makes its entries in from now on: with a folder per
// worker the next of its own, numbered so that no two workers' meet.
void open_folder(unpacking_thread& thread, const extraction_plan& plan, unsigned worker, unsigned workers)
{
    std::string folder = plan.made_prefix;
    thread.made_here = 0;
    if (plan.folder_per_worker) {
        const uint32_t number = thread.folders++ * workers + worker;
        folder += std::to_string(number);
        // A first one that cannot be made shows as each entry is made in it;
        // past it, the entries go on in the last one.
        if (::mkdir(folder.c_str(), 0700) != 0 && thread.made_in)
            return;
        thread.folder = number;
    } else if (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // The staging folders are held open; elsewhere a path too long for the
    // system fails as it always has.
    thread.made_in = std::make_unique<folder_handle>(folder, plan.folder_per_worker);
}

std::exception_ptr cannot_make(const extraction_plan& plan, const std::string& shown, int error)
{
    const std::string message = "Unable to open destination file ";
    if (!plan.destination.empty())
        return std::make_exception_ptr(std::runtime_error(message + plan.destination));
    return std::make_exception_ptr(explained_error(message + shown, std::strerror(error)));
}

// Where the data of entry `index` start, once it is known to be readable
// and to keep clear of the others'.
uint64_t checked_data_start(archive_file& file, const entry_table& table, size_t index, const archive_entry& entry)
{
    if (!is_readable_entry(entry)) {
        const std::string shown = table.shown_name(index);
        throw explained_error("Unable to open file " + shown, unreadable_reason(entry, shown));
    }
    const auto data_start = local_data_start(file, entry.local_header_offset);
    if (!data_start)
        throw std::runtime_error("Unable to open file " + table.shown_name(index));
    if (!data_fit(*data_start, entry.compressed_size, table[index].data_limit))
        throw overlap_refusal(table.shown_name(index));
    return *data_start;
}

// A link entry's data, checked as any entry's data: its target, or nothing
// when it is longer than any link holds.
std::optional<std::string> read_target(unpacking_thread& thread, const archive_entry& entry, uint64_t data_start,
                                       const std::function<bool()>& abandoned)
{
    const bool fits = entry.uncompressed_size <= longest_link_target;
    std::string target;
    thread.decoder.decode(*thread.file, entry, data_start, entry_sink{-1, {}, fits ? &target : nullptr}, abandoned);
    if (!fits)
        return std::nullopt;
    return target;
}

// A link entry: its target read and checked, and made a link only when it
// names a sibling.
entry_outcome_t make_link(unpacking_thread& thread, const extraction_plan& plan, const std::string& name,
                          const archive_entry& entry, uint64_t data_start, const std::function<bool()>& abandoned)
{
    const std::optional<std::string> target = read_target(thread, entry, data_start, abandoned);
    if (!target)
        return entry_outcome_t::link_too_long;
    if (!is_sibling_link_target(*target))
        return entry_outcome_t::link_leads_away;
    if (::symlinkat(target->c_str(), thread.made_in->fd(), thread.made_in->name_of(name).c_str()) == 0)
        return entry_outcome_t::made;
    if (errno == EEXIST)  // kept, as a file already there is
        return entry_outcome_t::checked;
    std::rethrow_exception(cannot_make(plan, plan.shown_prefix + name, errno));
}

entry_outcome_t make_file(unpacking_thread& thread, const extraction_plan& plan, const entry_record& record,
                          const std::string& name, const archive_entry& entry, uint64_t data_start,
                          const std::function<bool()>& abandoned)
{
    // A file already there is kept: the entry is only checked.
    file_descriptor file(::openat(thread.made_in->fd(), thread.made_in->name_of(name).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(record.mode)));
    if (file.get() < 0 && errno != EEXIST)
        std::rethrow_exception(cannot_make(plan, plan.shown_prefix + name, errno));
    const std::string shown = file.get() < 0 ? std::string() : plan.shown_prefix + name;
    thread.decoder.decode(*thread.file, entry, data_start, entry_sink{file.get(), shown, nullptr}, abandoned);
    if (file.get() < 0)
        return entry_outcome_t::checked;
    if (file.close() != 0)
        throw explained_error("Failed to write file " + shown, std::strerror(errno));
    return entry_outcome_t::made;
}

entry_outcome_t make_entry(unpacking_thread& thread, const entry_table& table, const extraction_plan& plan,
                           size_t index, const std::function<bool()>& abandoned)
{
    const entry_action_t action = plan.actions[index];
    if (action == entry_action_t::none)
        return entry_outcome_t::checked;
    const archive_entry entry = table.fields(index);
    const uint64_t data_start = checked_data_start(*thread.file, table, index, entry);
    try {
        if (action == entry_action_t::check) {
            thread.decoder.decode(*thread.file, entry, data_start, entry_sink{}, abandoned);
            return entry_outcome_t::checked;
        }
        const std::string name(table.name(index));
        if (action == entry_action_t::make_link)
            return make_link(thread, plan, name, entry, data_start, abandoned);
        return make_file(thread, plan, table[index], name, entry, data_start, abandoned);
    } catch (const broken_entry_data&) {
        throw std::runtime_error("Failed to read file " + table.shown_name(index));
    }
}

}  // namespace

std::optional<std::string> link_target(const archive_source& archive, const entry_table& table, size_t index,
                                       const std::function<bool()>& stop)
{
    unpacking_thread thread;
    thread.file = std::make_unique<archive_file>(archive);
    const archive_entry entry = table.fields(index);
    try {
        return read_target(thread, entry, checked_data_start(*thread.file, table, index, entry), stop);
    } catch (const broken_entry_data&) {
        throw std::runtime_error("Failed to read file " + table.shown_name(index));
    }
}

std::vector<entry_outcome_t> run_plan(const archive_source& archive, const entry_table& table,
                                      const extraction_plan& plan, const std::function<bool()>& stop,
                                      std::vector<uint32_t>* made_in)
{
    const size_t count = plan.actions.size();
    std::vector<entry_outcome_t> outcomes(count, entry_outcome_t::checked);
    const unsigned threads = pool_size(most_threads);
    std::vector<unpacking_thread> own(threads);
    if (made_in)
        made_in->assign(count, 0);
    const pool_work_fn work = [&](unsigned worker, size_t index, const std::function<bool()>& abandoned) {
        unpacking_thread& thread = own[worker];
        if (!thread.file)
            thread.file = std::make_unique<archive_file>(archive);
        const bool making = makes(plan.actions[index]);
        if (!thread.made_in || (making && plan.folder_per_worker && thread.made_here == made_per_folder))
            open_folder(thread, plan, worker, threads);
        thread.made_here += making ? 1 : 0;
        if (made_in)
            (*made_in)[index] = thread.folder;
        outcomes[index] = make_entry(thread, table, plan, index, abandoned);
    };
    if (archive.arriving && !archive.arriving->settled()) {
        // Each entry as soon as all its bytes are in: [its local header, its data limit).
        entry_arrival arrival(*archive.arriving, count, [&](size_t index) {
            if (plan.actions[index] == entry_action_t::none)
                return byte_range{0, 0};
            return byte_range{table[index].local_header_offset, table[index].data_limit};
        });
        run_as_released(
            count, threads, stop, [&arrival](std::vector<size_t>& released) { return arrival.release(released); }, work);
    } else {
        run_in_order(count, threads, stop, work);
    }
    if (plan.failure)
        std::rethrow_exception(plan.failure);
    return outcomes;
}

uint64_t staging_folders_for(uint64_t files)
{
    return files / made_per_folder + most_threads;
}
