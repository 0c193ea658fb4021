#include "catalog/package_naming.h"

#include "catalog/product_type.h"
#include "text/text.h"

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

std::vector<std::string> package_stems()
{
    std::vector<std::string> stems;
    for (int value = 0; value < product_type_count; ++value) {
        const auto type = static_cast<product_type_t>(value);
        stems.push_back(to_lower(product_type_name(type)));
        if (type == PRODUCT_GPU_VEX)
            stems.push_back("cvn-gpu-plvex");
    }
    return stems;
}
