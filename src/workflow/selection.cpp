#include "workflow/selection.h"

#include "catalog/product_type.h"
#include "cli/utils.h"
#include "workflow/retrieval.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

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

std::vector<package_entry_t> get_available_products(std::string ostype, std::string arch)
{
    std::vector<package_entry_t> packages;
    for (auto& found : list_packages(target_tokens(ostype, arch), package_stems()))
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

size_t package_number(const std::string& answer, size_t count)
{
    const int number = std::stoi(answer);
    return number >= 1 && static_cast<size_t>(number) <= count ? static_cast<size_t>(number) : 0;
}

namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0 for a
// byte that starts no well-formed sequence.
size_t utf8_sequence(const std::string& text, size_t at, uint32_t& code_point)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead <= 0xdf ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    code_point = lead & (0x7fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3f);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < shortest[length] || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff))
        return 0;
    return length;
}

// Characters a terminal acts on or reorders text by rather than shows: the
// C1 controls and the bidirectional formatting marks.
bool is_hidden_control(uint32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable_name(const std::string& name)
{
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            shown += name[i++];
            continue;
        }
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            shown += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
            ++i;
            continue;
        }
        uint32_t code_point = 0;
        const size_t length = byte >= 0x80 ? utf8_sequence(name, i, code_point) : 0;
        if (length > 0 && !is_hidden_control(code_point)) {
            shown.append(name, i, length);
            i += length;
        } else if (length > 0) {
            char escaped[16];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code_point));
            shown += escaped;
            i += length;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
            ++i;
        }
    }
    return shown;
}

std::string format_package_list(const std::vector<package_entry_t>& packages)
{
    std::string text = "\nThe following  packages are available :\n";
    for (size_t i = 0; i < packages.size(); ++i) {
        char number[32];
        (void)std::snprintf(number, sizeof number, "[%2zu] ", i + 1);
        // Blob names come from the storage service: an escape sequence or a
        // line feed in one must not reach the terminal raw.
        text += number + printable_name(packages[i].first) + "\n";
    }
    return text;
}

void install_product(std::string ostype, std::string arch, bool latest)
{
    const auto packages = get_available_products(ostype, arch);
    if (packages.empty()) {
        std::cout << "\nNo package is available for download for this target." << std::endl;
        return;
    }

    std::vector<std::string> picks = newest_picks(packages);
    if (!latest) {
        std::cout << format_package_list(packages);
        size_t number;
        while ((number = package_number(prompt_for_parameter("Enter the desired package number"), packages.size())) == 0)
            std::cout << "Invalid product index !" << std::endl;
        picks = {packages[number - 1].first};
    }
    for (size_t i = 0; i < picks.size(); ++i)
        get_product(picks[i], latest ? "[" + std::to_string(i + 1) + "/" + std::to_string(picks.size()) + "]" : "");
}
