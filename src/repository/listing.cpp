#include "repository/listing.h"

#include "cli/utils.h"
#include "repository/connection.h"

#include <map>
#include <set>
#include <stdexcept>

namespace {

bool contains(const std::string& text, const std::string& token)
{
    return text.find(token) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Early SDK releases were built for every architecture of an OS and carry
// no architecture token.
bool architecture_waived(const std::string& name, const std::string& stem, const std::string& os_token)
{
    if (stem != "cvn-sdk")
        return false;
    if (contains(name, "23.3.0"))
        return true;
    return os_token == "windows" && (contains(name, "24.1.0") || contains(name, "24.2.0"));
}

}  // namespace

target_tokens_t target_tokens(const std::string& ostype, const std::string& arch)
{
    const std::string os = to_lower(ostype);
    if (os != "windows" && os != "debian" && os != "redhat")
        throw std::runtime_error("Invalid OS");
    const std::string cpu = to_lower(arch);
    if (cpu != "x64" && cpu != "arm64")
        throw std::runtime_error("Invalid architecture");

    const bool x64 = cpu == "x64";
    if (os == "windows")
        return {"windows", x64 ? "x86_64" : "arm64"};
    if (os == "debian")
        return {"deb", x64 ? "amd64" : "arm64"};
    return {"rpm", x64 ? "x86_64" : "aarch64"};
}

bool is_listed_package(const std::string& name, const std::string& stem, const target_tokens_t& tokens)
{
    if (ends_with(name, ".html"))
        return false;
    if (!contains(name, tokens.os))
        return false;
    if (!architecture_waived(name, stem, tokens.os) && !contains(name, tokens.arch))
        return false;
    return contains(name, stem);
}

std::vector<std::vector<package_entry_t>> list_packages(const target_tokens_t& tokens,
                                                        const std::vector<std::string>& stems)
{
    const auto client = open_repository_connection();
    std::vector<std::vector<package_entry_t>> packages(stems.size());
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
                packages[s].emplace_back(item.name, modified);
            }
        }
        markers_asked.insert(marker);
        marker = page.response().next_marker;
        if (markers_asked.count(marker) && !marker.empty())
            throw std::runtime_error("Failed to access to repository");
    } while (!marker.empty());
    return packages;
}

std::vector<package_entry_t> Azure_product_list(std::string ostype, std::string arch, std::string stem)
{
    return list_packages(target_tokens(ostype, arch), {stem}).front();
}
