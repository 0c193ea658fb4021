#include "workflow/selection.h"

#include "catalog/product_type.h"
#include "repository/listing.h"
#include "workflow/retrieval.h"

#include <algorithm>
#include <stdexcept>

std::vector<listed_package_t> gather_packages(repository_session& session, std::string ostype, std::string arch)
{
    const target_tokens_t tokens = target_tokens(ostype, arch);
    std::vector<listed_package_t> packages;
    for (auto& found : list_packages(session, tokens, package_stems()))
        packages.insert(packages.end(), std::make_move_iterator(found.begin()),
                        std::make_move_iterator(found.end()));
    std::stable_sort(packages.begin(), packages.end(), [](const listed_package_t& a, const listed_package_t& b) {
        return a.entry.second < b.entry.second;
    });
    return packages;
}

namespace {

std::vector<package_entry_t> entries_of(const std::vector<listed_package_t>& packages)
{
    std::vector<package_entry_t> entries;
    entries.reserve(packages.size());
    for (const auto& package : packages)
        entries.push_back(package.entry);
    return entries;
}

// Retrieves the listed packages at `picks`, in order; with `counted`, the
// meter tells which of how many each one is. A name placed by one of them
// is left to it by those after it.
void retrieve_picks(repository_session& session, const std::vector<listed_package_t>& listed,
                    const std::vector<size_t>& picks, bool counted, bool overwrite, const workflow_console& console)
{
    run_placement run;
    run.overwrite = overwrite;
    // Known before the first is placed: none of them takes a later one's archive.
    for (const size_t pick : picks)
        run.packages.insert(listed.at(pick).entry.first);
    for (size_t i = 0; i < picks.size(); ++i) {
        const listed_package_t& pick = listed.at(picks[i]);
        get_product(session, pick.entry.first,
                    counted ? "[" + std::to_string(i + 1) + "/" + std::to_string(picks.size()) + "]" : "", console,
                    pick.facts, run);
    }
}

}  // namespace

std::vector<package_entry_t> get_available_products(repository_session& session, std::string ostype,
                                                    std::string arch)
{
    return entries_of(gather_packages(session, std::move(ostype), std::move(arch)));
}

std::vector<std::string> newest_picks(const std::vector<package_entry_t>& packages)
{
    const size_t count = std::min<size_t>(product_type_count, packages.size());
    std::vector<std::string> picks;
    for (size_t i = 0; i < count; ++i)
        picks.push_back(packages[packages.size() - 1 - i].first);
    return picks;
}

std::vector<size_t> named_picks(const std::vector<package_entry_t>& packages, const std::vector<std::string>& names,
                                const std::string& ostype, const std::string& arch)
{
    std::vector<size_t> picks;
    picks.reserve(names.size());
    for (const auto& name : names) {
        const auto found = std::find_if(packages.begin(), packages.end(),
                                        [&name](const package_entry_t& entry) { return entry.first == name; });
        if (found == packages.end()) {
            std::string message = "No package named " + name;
            message.append(" for ").append(ostype).append("/").append(arch);
            throw std::runtime_error(message);
        }
        picks.push_back(static_cast<size_t>(found - packages.begin()));
    }
    return picks;
}

void install_product(repository_session& session, std::string ostype, std::string arch, bool latest,
                     const workflow_console& console, bool overwrite)
{
    const auto listed = gather_packages(session, ostype, arch);
    if (listed.empty()) {
        if (console.nothing_available)
            console.nothing_available();
        return;
    }
    const std::vector<package_entry_t> packages = entries_of(listed);

    // Positions in the list, newest first for `latest`.
    std::vector<size_t> picks;
    if (latest) {
        for (size_t i = 0; i < newest_picks(packages).size(); ++i)
            picks.push_back(packages.size() - 1 - i);
    } else {
        picks = {console.choose_package(packages) - 1};
    }
    retrieve_picks(session, listed, picks, latest, overwrite, console);
}

void install_named_products(repository_session& session, std::string ostype, std::string arch,
                            const std::vector<std::string>& names, const workflow_console& console, bool overwrite)
{
    const auto listed = gather_packages(session, ostype, arch);
    retrieve_picks(session, listed, named_picks(entries_of(listed), names, ostype, arch), true, overwrite, console);
}
