#include "unpack/extraction.h"

#include "files/file_descriptor.h"
#include "text/explained_error.h"
#include "unpack/entry_copy.h"
#include "unpack/entry_methods.h"
#include "unpack/entry_names.h"
#include "unpack/entry_overlap.h"
#include "unpack/ordered_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// Past a few threads the disk sets the pace, and each thread may hold 4 MiB
// (a bzip2 decoder and its buffers).
constexpr unsigned most_threads = 8;
constexpr uint64_t records_between_stop_checks = 1024;
// The longest target a symbolic link takes: PATH_MAX, its NUL included.
constexpr uint64_t longest_link_target = 4095;

void throw_if_stopped(const std::function<bool()>& stop)
{
    if (stop && stop())
        throw std::runtime_error("Interrupted");
}

std::runtime_error overlap_refusal(const archive_entry& entry)
{
    return std::runtime_error("Refusing overlapping archive entry " + shown_entry_name(entry) +
                              ": its data overlaps another entry's");
}

// What one unpacking thread keeps from entry to entry.
struct unpacking_thread {
    std::unique_ptr<archive_file> file;
    entry_decoder decoder;
};

std::exception_ptr cannot_make(const extraction_plan& plan, const planned_entry& planned, int error)
{
    const std::string message = "Unable to open destination file ";
    if (!plan.destination.empty())
        return std::make_exception_ptr(std::runtime_error(message + plan.destination));
    return std::make_exception_ptr(explained_error(message + planned.shown, std::strerror(error)));
}

// Where the entry's data start, once it is known to be readable and to
// keep clear of the others'.
uint64_t checked_data_start(archive_file& file, const planned_entry& planned)
{
    const archive_entry& entry = planned.entry;
    if (!is_readable_entry(entry)) {
        const std::string shown = shown_entry_name(entry);
        throw explained_error("Unable to open file " + shown, unreadable_reason(entry, shown));
    }
    const uint64_t data_start = entry_data_start(file, entry);
    if (!data_fit(data_start, entry.compressed_size, planned.data_limit))
        throw overlap_refusal(entry);
    return data_start;
}

// A link entry's data, checked as any entry's data: its target, or nothing
// when it is longer than any link holds.
std::optional<std::string> read_target(unpacking_thread& thread, const planned_entry& planned, uint64_t data_start,
                                       const std::function<bool()>& abandoned)
{
    const bool fits = planned.entry.uncompressed_size <= longest_link_target;
    std::string target;
    thread.decoder.decode(*thread.file, planned.entry, data_start,
                          entry_sink{-1, planned.shown, fits ? &target : nullptr}, abandoned);
    if (!fits)
        return std::nullopt;
    return target;
}

// A link entry: its target read and checked, and made a link only when it
// names a sibling.
entry_outcome_t make_link(unpacking_thread& thread, const extraction_plan& plan, const planned_entry& planned,
                          uint64_t data_start, const std::function<bool()>& abandoned)
{
    const std::optional<std::string> target = read_target(thread, planned, data_start, abandoned);
    if (planned.target.empty())
        return entry_outcome_t::checked;
    if (!target)
        return entry_outcome_t::link_too_long;
    if (!is_sibling_link_target(*target))
        return entry_outcome_t::link_leads_away;
    if (::symlink(target->c_str(), planned.target.c_str()) == 0)
        return entry_outcome_t::made;
    if (errno == EEXIST)  // kept, as a file already there is
        return entry_outcome_t::checked;
    std::rethrow_exception(cannot_make(plan, planned, errno));
}

entry_outcome_t make_entry(unpacking_thread& thread, const extraction_plan& plan, const planned_entry& planned,
                           const std::function<bool()>& abandoned)
{
    const archive_entry& entry = planned.entry;
    const uint64_t data_start = checked_data_start(*thread.file, planned);
    if (planned.link)
        return make_link(thread, plan, planned, data_start, abandoned);
    // A file already there is kept: the entry is only checked.
    const bool write = !planned.target.empty();
    file_descriptor file(write ? ::open(planned.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        static_cast<mode_t>(planned.mode))
                               : -1);
    if (write && file.get() < 0 && errno != EEXIST)
        std::rethrow_exception(cannot_make(plan, planned, errno));
    thread.decoder.decode(*thread.file, entry, data_start, entry_sink{file.get(), planned.shown, nullptr}, abandoned);
    if (file.get() < 0)
        return entry_outcome_t::checked;
    if (file.close() != 0)
        throw explained_error("Failed to write file " + planned.shown, std::strerror(errno));
    return entry_outcome_t::made;
}

}  // namespace

archive_listing list_entries(zip_reader& reader, const std::function<bool()>& stop)
{
    archive_listing listing;
    std::vector<entry_span> spans;
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        if (i % records_between_stop_checks == 0)
            throw_if_stopped(stop);
        try {
            listing.entries.push_back(reader.next_entry());
        } catch (const std::runtime_error&) {
            listing.failure = std::current_exception();
            break;
        }
        spans.push_back({listing.entries.back().local_header_offset, listing.entries.back().compressed_size});
    }
    const overlap_check check = check_overlaps(spans, reader.directory_start());
    listing.data_limits = check.data_limits;
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        if (check.overlapping[i]) {
            listing.failure = std::make_exception_ptr(overlap_refusal(listing.entries[i]));
            listing.entries.resize(i);
            listing.data_limits.resize(i);
            break;
        }
    }
    return listing;
}

std::optional<std::string> link_target(const archive_source& archive, const planned_entry& planned,
                                       const std::function<bool()>& stop)
{
    unpacking_thread thread;
    thread.file = std::make_unique<archive_file>(archive);
    return read_target(thread, planned, checked_data_start(*thread.file, planned), stop);
}

std::vector<entry_outcome_t> run_plan(const archive_source& archive, const extraction_plan& plan,
                                      const std::function<bool()>& stop)
{
    std::vector<entry_outcome_t> outcomes(plan.entries.size(), entry_outcome_t::checked);
    const unsigned threads = pool_size(most_threads);
    std::vector<unpacking_thread> own(threads);
    run_in_order(plan.entries.size(), threads, stop,
                 [&](unsigned worker, size_t index, const std::function<bool()>& abandoned) {
                     unpacking_thread& thread = own[worker];
                     if (!thread.file)
                         thread.file = std::make_unique<archive_file>(archive);
                     outcomes[index] = make_entry(thread, plan, plan.entries[index], abandoned);
                 });
    if (plan.failure)
        std::rethrow_exception(plan.failure);
    return outcomes;
}
