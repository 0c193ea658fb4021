// Arbitrary blob names and answers through the name filter, the containment
// check for package and entry names, and the package-number conversion.
#include "catalog/package_naming.h"
#include "cli/console.h"
#include "unpack/entry_names.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// Cuts each input at its first zero byte into a name and a stem, then runs three independent
// checks that abort when a result breaks a property it must have. Refusals by the tested functions
// are accepted.
bool contains(const std::string& text, const std::string& token)
{
    return text.find(token) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string name = input.substr(0, split);
    // "a\0b" gives name "a" and stem "b"; without a zero byte the whole input is the name.
    const std::string stem = split == std::string::npos ? "cvn-sdk" : input.substr(split + 1);

    for (const char* os : {"windows", "debian", "redhat"})
        for (const char* arch : {"x64", "arm64"}) {
            const target_tokens_t tokens = target_tokens(os, arch);
            if (is_listed_package(name, stem, tokens)) {
                // The size test keeps size() - 5 from wrapping on shorter names.
                const bool html = name.size() >= 5 && name.compare(name.size() - 5, 5, ".html") == 0;
                if (html || !contains(name, tokens.os) || !contains(name, stem))
                    std::abort();
            }
        }

    if (is_contained_relative_name(name)) {
        // Resolves ".." without touching the disk: "a/../../x" would become "/x" and abort.
        const std::string joined = (std::filesystem::path("/base") / name).lexically_normal().string();
        if (joined.compare(0, 5, "/base") != 0)
            std::abort();
    }

    try {
        // Gets the whole input, zero bytes included; exceptions other than these two escape and
        // count as a crash.
        if (package_number(input, 12) > 12)
            std::abort();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
