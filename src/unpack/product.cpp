#include "unpack/product.h"

#include "files/disk_space.h"
#include "text/printable.h"
#include "unpack/entry_modes.h"
#include "unpack/entry_names.h"
#include "unpack/entry_table.h"
#include "unpack/extraction.h"
#include "unpack/zip_reader.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Decides, in archive order, what becomes of every listed entry of a tree
// unpacked below `prefix`; makes the folders on the way to each file written.
extraction_plan plan_tree(const entry_table& table, const std::string& prefix, const fs::path& destination,
                          const std::function<bool(const std::string&)>& wanted)
{
    extraction_plan plan;
    plan.destination = destination.string();
    plan.made_prefix = prefix;
    plan.shown_prefix = prefix;
    entry_paths paths;
    fs::path made;  // entries mostly come folder by folder
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string name(table.name(i));
        try {
            if (table[i].kind() == entry_kind_t::refused)
                throw outside_refusal(table.shown_name(i));
            const bool folder = table[i].kind() == entry_kind_t::folder;
            bool write = false;
            if (folder) {
                paths.add_folder(name);
            } else {
                const entry_path_t path = paths.add_file(name);
                if (path == entry_path_t::blocked)
                    throw std::runtime_error("Unable to open destination file " + destination.string());
                write = path == entry_path_t::fresh && (!wanted || wanted(name));
            }
            const fs::path parent = fs::path(prefix + name).parent_path();
            if ((folder || write) && parent != made) {
                std::error_code ignored;  // a folder that cannot be made shows when its file is opened
                fs::create_directories(parent, ignored);
                made = parent;
            }
            // A link entry is a file here: a link could lead a later entry's path elsewhere.
            plan.actions.push_back(folder ? entry_action_t::none : write ? entry_action_t::make : entry_action_t::check);
        } catch (const std::runtime_error&) {
            plan.failure = std::current_exception();
            return plan;
        }
    }
    plan.failure = table.failure;
    return plan;
}

// Decides, as the central directory is read, which entry makes each
// flattened name: the first asked for, or with `last_wins` the last.
class flat_planner {
public:
    flat_planner(const std::function<bool(const flat_entry&)>& wanted, bool last_wins)
        : m_wanted(wanted), m_last_wins(last_wins),
          m_claimed([this](uint64_t index) { return m_table->name(static_cast<size_t>(index)); })
    {
    }

    void meet(const entry_table& table, size_t index, const archive_entry& entry, const std::string& name)
    {
        m_table = &table;
        if (m_refused)
            return;  // nothing is planned past a refused entry
        const entry_record& record = table[index];
        if (record.kind() == entry_kind_t::refused) {
            plan.failure = std::make_exception_ptr(outside_refusal(printable_name(name)));
            m_refused = true;
            return;
        }
        if (record.control_only()) {
            // Nothing can name its file: only checked, and told.
            plan.actions.push_back(entry_action_t::check);
            return;
        }
        if (record.kind() == entry_kind_t::folder) {
            plan.actions.push_back(entry_action_t::none);
            return;
        }
        const std::string_view flat = table.name(index);
        // Asked of every entry, so that each one it leaves out can be told.
        const bool asked_for =
            !m_wanted || m_wanted({std::string(flat), printable_name(name), entry.number, entry.uncompressed_size,
                                   entry.crc, record.link()});
        const auto [claimant, first] = m_claimed.emplace(flat, index);
        const bool make = asked_for && (first || m_last_wins);
        if (make && !first) {
            plan.actions[static_cast<size_t>(claimant)] = entry_action_t::check;  // only checked now
            m_claimed.replace(flat, index);
        }
        plan.actions.push_back(!make ? entry_action_t::check
                               : record.link() ? entry_action_t::make_link
                                               : entry_action_t::make);
    }

    // The plan once the table is read: it ends where the table does.
    extraction_plan finish(const entry_table& table)
    {
        if (!m_refused || plan.actions.size() > table.size()) {
            plan.actions.resize(std::min(plan.actions.size(), table.size()));
            plan.failure = table.failure;
        }
        return std::move(plan);
    }

    extraction_plan plan;

private:
    const std::function<bool(const flat_entry&)>& m_wanted;
    bool m_last_wins;
    const entry_table* m_table = nullptr;
    name_index m_claimed;  // by flattened name, the entry that makes it
    bool m_refused = false;
};

// The flat plan of `archive` with its table, made in `folder` and told as in `landing`.
std::pair<entry_table, extraction_plan> plan_flat(const archive_source& archive, const fs::path& folder,
                                                  const fs::path& landing, const std::function<bool()>& stop,
                                                  const std::function<bool(const flat_entry&)>& wanted, bool last_wins)
{
    zip_reader reader(archive);
    flat_planner planner(wanted, last_wins);
    entry_table table = read_entry_table(
        archive, reader, kept_name_t::last_component, stop,
        [&planner](const entry_table& t, size_t index, const archive_entry& entry, const std::string& name) {
            planner.meet(t, index, entry, name);
        });
    extraction_plan plan = planner.finish(table);
    plan.made_prefix = folder.empty() ? std::string() : folder.string() + "/";
    plan.shown_prefix = landing.empty() ? std::string() : landing.string() + "/";
    return {std::move(table), std::move(plan)};
}

// Entry `index` of `table`; its shown name only when `shown`, as it is read again.
flat_entry flat_entry_of(const entry_table& table, size_t index, bool shown)
{
    const entry_record& record = table[index];
    return {std::string(table.name(index)), shown ? table.shown_name(index) : std::string(), index,
            record.uncompressed_size, record.crc, record.link()};
}

}  // namespace

space_need unpacked_need(const archive_source& archive, uint64_t block)
{
    zip_reader reader(archive);
    space_need need;
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        const archive_entry entry = reader.next_entry();
        if (is_folder_entry(read_entry_name(entry)))
            continue;
        // Declared sizes are the archive's word: a hostile one must not wrap the sum.
        need.bytes += std::min<uint64_t>(whole_blocks(entry.uncompressed_size, block), UINT64_MAX - need.bytes);
        ++need.files;
    }
    return need;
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
    const entry_table table = read_entry_table(archive, reader, kept_name_t::whole, stop);
    const extraction_plan plan = plan_tree(table, prefix, destination, wanted);
    const std::vector<entry_outcome_t> outcomes = run_plan(archive, table, plan, stop);
    std::vector<fs::path> paths;
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i] == entry_outcome_t::made)
            paths.emplace_back(prefix + std::string(table.name(i)));
    return paths;
}

void flat_entries(const archive_source& archive, const std::function<bool(const flat_entry&)>& wanted,
                  const std::function<void(const flat_entry&)>& visit, const std::function<bool()>& stop,
                  bool last_wins)
{
    const auto [table, plan] = plan_flat(archive, fs::path(), fs::path(), stop, wanted, last_wins);
    if (plan.failure)
        std::rethrow_exception(plan.failure);
    for (size_t i = 0; i < plan.actions.size(); ++i) {
        const entry_action_t action = plan.actions[i];
        if (action == entry_action_t::make_link) {
            const std::optional<std::string> target = link_target(archive, table, i, stop);
            if (!target || !is_sibling_link_target(*target))
                continue;
        }
        if (action == entry_action_t::make || action == entry_action_t::make_link)
            visit(flat_entry_of(table, i, false));
    }
}

flat_unpacked unpack_flat(const archive_source& archive, const fs::path& folder, const fs::path& landing,
                          const std::function<bool()>& stop, const std::function<bool(const flat_entry&)>& wanted,
                          bool last_wins, bool folder_per_thread)
{
    flat_unpacked unpacked;
    auto [table, plan] = plan_flat(archive, folder, landing, stop, wanted, last_wins);
    plan.folder_per_worker = folder_per_thread;
    std::vector<uint32_t> made_in;
    const std::vector<entry_outcome_t> outcomes = run_plan(archive, table, plan, stop, &made_in);
    // Reserved whole: a million names are not copied as their buffer grows.
    size_t bytes = 0;
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i] == entry_outcome_t::made)  // "<folder>/<name>" and its length's byte
            bytes += (folder_per_thread ? std::to_string(made_in[i]).size() + 1 : 0) + table.name(i).size() + 1;
    unpacked.names.reserve(outcomes.size(), bytes);
    std::string path;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (table[i].control_only())
            unpacked.skipped.push_back({flat_entry_of(table, i, true), entry_skip_t::control_name});
        else if (outcomes[i] == entry_outcome_t::made && folder_per_thread)
            unpacked.names.push_back(path.assign(std::to_string(made_in[i])).append("/").append(table.name(i)));
        else if (outcomes[i] == entry_outcome_t::made)
            unpacked.names.push_back(table.name(i));
        else if (outcomes[i] == entry_outcome_t::link_leads_away)
            unpacked.skipped.push_back({flat_entry_of(table, i, true), entry_skip_t::link_leads_away});
        else if (outcomes[i] == entry_outcome_t::link_too_long)
            unpacked.skipped.push_back({flat_entry_of(table, i, true), entry_skip_t::link_too_long});
    }
    return unpacked;
}
