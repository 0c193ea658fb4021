/*
 * Gives tests small helpers: turning an exception into its message, a folder into a sorted list of
 * paths, and finding single fields in JSON or a SAS token by plain text search. The helpers share
 * no state and can be called in any order. The two text lookups answer "" when the field is
 * absent, while run_each_at_once passes on what its threads throw.
 */
#include "support/checks.h"

#include <algorithm>
#include <future>
#include <random>

namespace fs = std::filesystem;

std::string failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

std::vector<std::string> tree_of(const fs::path& dir)
{
    std::vector<std::string> files;
    if (!fs::exists(dir))
        return files;
    for (auto entry = fs::recursive_directory_iterator(dir); entry != fs::recursive_directory_iterator(); ++entry) {
        // velkin's records of the archives it downloaded: tests of them look at them on purpose.
        if (entry->path().filename() == ".velkin-known") {
            // Keeps the iterator from descending, so neither this entry nor anything below it is
            // listed.
            entry.disable_recursion_pending();
            continue;
        }
        // Named as they stand, links not followed (a target may be too long to follow).
        std::error_code unresolved;
        files.push_back(entry->path().lexically_relative(dir).string() + (entry->is_directory(unresolved) ? "/" : ""));
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string random_bytes(size_t size, unsigned seed)
{
    // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every run.
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

std::string json_string_named(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\":\"";
    const size_t start = json.find(key);
    if (start == std::string::npos)
        return "";
    const size_t from = start + key.size();
    return json.substr(from, json.find('"', from) - from);
}

void run_each_at_once(size_t count, const std::function<void(size_t)>& action)
{
    std::vector<std::future<void>> runs;
    runs.reserve(count);
    for (size_t i = 0; i < count; ++i)
        runs.push_back(std::async(std::launch::async, action, i));
    for (auto& run : runs)  // each one joined before the first failure is thrown
        run.wait();
    for (auto& run : runs)
        run.get();
}

std::string signature_of(const std::string& token)
{
    const size_t at = token.find("sig=");
    if (at == std::string::npos)
        return "";
    const size_t end = token.find('&', at);
    // Skips the four characters of "sig=": in "sig=ab&se=1", at is 0 and end is 6, which leaves
    // two characters, "ab".
    return token.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}
