#include "unpack/entry_names.h"

#include "text/printable.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// "a//b/./c/" -> "a/b/c".
std::string folded(const std::string& entry_name)
{
    std::string path = fs::path(entry_name).lexically_normal().generic_string();
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path == "." ? "" : path;
}

// What unzip drops: no file name ever holds a line break or a terminal's escape.
bool is_left_out(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || byte == 0xFF;
}

// The name with its separators read: made on a system whose paths use "\",
// a name without "/" has each "\" read as "/".
std::string with_separators(std::string name, uint16_t version_made_by)
{
    switch (version_made_by >> 8) {
    case 0:   // FAT
    case 6:   // HPFS
    case 11:  // NTFS
    case 14:  // VFAT
        break;
    default:
        return name;
    }
    // A name that uses "/" already was written by a tool that knows the
    // format's separator: its "\" is part of a name.
    if (name.find('/') == std::string::npos)
        std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

const std::string& named(const archive_entry& entry)
{
    return entry.unicode_name.empty() ? entry.name : entry.unicode_name;
}

// The entry's name, its separators read and every character kept.
std::string separated_name(const archive_entry& entry)
{
    return with_separators(named(entry), entry.version_made_by);
}

}  // namespace

std::string read_entry_name(const std::string& stored, uint16_t version_made_by)
{
    std::string name = with_separators(stored, version_made_by);
    name.erase(std::remove_if(name.begin(), name.end(), is_left_out), name.end());
    return name;
}

std::string read_entry_name(const archive_entry& entry)
{
    return read_entry_name(named(entry), entry.version_made_by);
}

bool has_control_only_name(const archive_entry& entry)
{
    const std::string& stored = named(entry);
    if (std::none_of(stored.begin(), stored.end(), is_left_out))
        return false;  // the common case, without a copy of the name
    const std::string name = separated_name(entry);
    const size_t slash = name.rfind('/');
    std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t length = last.size();
    last.erase(std::remove_if(last.begin(), last.end(), is_left_out), last.end());
    // Only what is left out makes it a folder's name: "\x02", ".\x02", "..\x7f".
    return last.size() < length && (last.empty() || last == "." || last == "..");
}

std::string shown_entry_name(const archive_entry& entry)
{
    // Read, such a name says nothing: shown as stored, its controls escaped.
    return printable_name(has_control_only_name(entry) ? separated_name(entry) : read_entry_name(entry));
}

std::string flattened_name(const std::string& name)
{
    return fs::path(name).filename().string();
}

bool is_sibling_link_target(const std::string& target)
{
    return !target.empty() && target != "." && target != ".." && target.find('/') == std::string::npos &&
           target.find('\0') == std::string::npos;
}

bool is_contained_relative_name(const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

bool is_folder_entry(const std::string& name)
{
    // What follows the last separator, as fs::path's filename() has it,
    // without making a path of every entry's name.
    const size_t slash = name.rfind('/');
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    return last.empty() || last == ".";
}

bool entry_paths::add_parents(const std::string& path)
{
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (m_files.count(parent) != 0)
            return false;
        m_folders.insert(std::move(parent));
    }
    return true;
}

entry_path_t entry_paths::add_file(const std::string& entry_name)
{
    const std::string path = folded(entry_name);
    if (m_files.count(path) != 0)
        return entry_path_t::taken;
    if (m_folders.count(path) != 0 || !add_parents(path))
        return entry_path_t::blocked;
    m_files.insert(path);
    return entry_path_t::fresh;
}

void entry_paths::add_folder(const std::string& entry_name)
{
    const std::string path = folded(entry_name);
    // As when the folder cannot be made on disk: a file in the way leaves it
    // unmade, and nothing fails until an entry needs it.
    if (!path.empty() && m_files.count(path) == 0 && add_parents(path + "/"))
        m_folders.insert(path);
}
