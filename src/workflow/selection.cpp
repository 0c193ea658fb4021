#include "workflow/selection.h"

#include "catalog/product_type.h"
#include "repository/listing.h"
#include "workflow/retrieval.h"

#include <algorithm>

std::vector<package_entry_t> get_available_products(repository_session& session, std::string ostype,
                                                    std::string arch)
{
    const target_tokens_t tokens = target_tokens(ostype, arch);
    std::vector<package_entry_t> packages;
    for (auto& found : list_packages(session, tokens, package_stems()))
        packages.insert(packages.end(), std::make_move_iterator(found.begin()),
                        std::make_move_iterator(found.end()));
    std::stable_sort(packages.begin(), packages.end(),
                     [](const package_entry_t& a, const package_entry_t& b) { return a.second < b.second; });
    return packages;
}

std::vector<std::string> newest_picks(const std::vector<package_entry_t>& packages)
{
    const size_t count = std::min<size_t>(product_type_count, packages.size());
    std::vector<std::string> picks;
    for (size_t i = 0; i < count; ++i)
        picks.push_back(packages[packages.size() - 1 - i].first);
    return picks;
}

void install_product(repository_session& session, std::string ostype, std::string arch, bool latest,
                     const workflow_console& console)
{
    const auto packages = get_available_products(session, ostype, arch);
    if (packages.empty()) {
        if (console.nothing_available)
            console.nothing_available();
        return;
    }

    std::vector<std::string> picks = newest_picks(packages);
    if (!latest)
        picks = {packages.at(console.choose_package(packages) - 1).first};
    for (size_t i = 0; i < picks.size(); ++i)
        get_product(session, picks[i], latest ? "[" + std::to_string(i + 1) + "/" + std::to_string(picks.size()) + "]" : "",
                    console);
}
