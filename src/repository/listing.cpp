#include "repository/listing.h"

#include "repository/blob_client.h"
#include "repository/settings.h"

#include <map>
#include <set>
#include <stdexcept>

std::vector<std::vector<listed_package_t>> list_packages(repository_session& session, const target_tokens_t& tokens,
                                                        const std::vector<std::string>& stems)
{
    const auto client = std::make_unique<blob_client>(session);
    session.start_operation(operation_t::listing);
    std::vector<std::vector<listed_package_t>> packages(stems.size());
    std::map<std::string, int64_t> dated;  // items that needed a properties request
    std::set<std::string> markers_asked;
    std::string marker;
    do {
        auto page = client->list_blobs_segmented(package_container, "/", marker, "", 5000);
        if (!page.success())
            throw std::runtime_error("Failed to access to repository");
        for (const auto& item : page.response().blobs) {
            for (size_t s = 0; s < stems.size(); ++s) {
                if (!is_listed_package(item.name, stems[s], tokens))
                    continue;
                int64_t modified = item.last_modified.value_or(0);
                if (!item.last_modified) {
                    auto known = dated.find(item.name);
                    if (known == dated.end()) {
                        auto properties = client->get_blob_properties(package_container, item.name);
                        known = dated.emplace(item.name, properties.success() ? properties.response().last_modified : 0).first;
                    }
                    modified = known->second;
                }
                packages[s].push_back({{item.name, modified}, item.facts});
            }
        }
        markers_asked.insert(marker);
        marker = page.response().next_marker;
        if (markers_asked.count(marker) && !marker.empty())
            throw std::runtime_error("Failed to access to repository");
    } while (!marker.empty());
    session.operation_succeeded();
    return packages;
}

std::vector<package_entry_t> Azure_product_list(std::string ostype, std::string arch, std::string stem)
{
    const target_tokens_t tokens = target_tokens(ostype, arch);
    repository_session session;
    auto listed = list_packages(session, tokens, {stem});
    std::vector<package_entry_t> entries;
    for (auto& package : listed.front())
        entries.push_back(std::move(package.entry));
    return entries;
}
