#include "unpack/entry_names.h"

#include "text/printable.h"

#include <algorithm>
#include <filesystem>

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

}  // namespace

std::string read_entry_name(const std::string& stored, uint16_t version_made_by)
{
    std::string name = stored;
    // What unzip drops: no file name ever holds a line break or a terminal's escape.
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) {
                                  const auto byte = static_cast<unsigned char>(c);
                                  return byte < 0x20 || byte == 0x7F || byte == 0xFF;
                              }),
               name.end());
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

std::string read_entry_name(const archive_entry& entry)
{
    return read_entry_name(entry.unicode_name.empty() ? entry.name : entry.unicode_name, entry.version_made_by);
}

std::string shown_entry_name(const archive_entry& entry)
{
    return printable_name(read_entry_name(entry));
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
    const fs::path last = fs::path(name).filename();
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
