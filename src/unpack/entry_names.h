#pragma once

#include "unpack/zip_format.h"

#include <cstdint>
#include <string>
#include <unordered_set>

// An entry's name as unzip reads it: made on a system whose paths use "\"
// (FAT, HPFS, NTFS, VFAT), a name without "/" has each "\" read as "/";
// control characters (below space, DEL) and the byte 0xFF are left out.
// `version_made_by` holds the system in its high byte.
std::string read_entry_name(const std::string& stored, uint16_t version_made_by);
// The same of the entry's Unicode Path name when it has one, else of its
// stored name.
std::string read_entry_name(const archive_entry& entry);

// Whether the entry is a file or link whose own name (its last component)
// is nothing but what reading leaves out, or becomes "." or ".." once that
// is left out: read, it would name the folder above it or that folder's
// parent. unzip cannot make it, and warns; it is skipped with a line.
bool has_control_only_name(const archive_entry& entry);

// How messages name the entry: its name as read, escaped as the list
// escapes names (printable_name), so that no name forges a line or a
// terminal's sequence; an entry of has_control_only_name by its name as
// stored (its separators read), the control characters escaped.
std::string shown_entry_name(const archive_entry& entry);

// The last component of `name`: what stands in the installation folder.
std::string flattened_name(const std::string& name);

// Whether a symbolic link to `target` names a sibling in its own folder: a
// plain name, not "." or "..", with no "/" and no NUL.
bool is_sibling_link_target(const std::string& target);

// True when `name`, joined beneath a directory, stays inside it: it is not
// absolute and no component of it is "..".
bool is_contained_relative_name(const std::string& name);

// Entries whose name ends in "/" or "/." are folders: nothing is written for them.
bool is_folder_entry(const std::string& name);

// What an entry's path meets among the paths of the entries before it.
enum class entry_path_t {
    fresh,    // nothing: the entry's file is made
    taken,    // an earlier entry's file: the first one keeps it, the two are never joined
    blocked,  // an earlier file where this one needs a folder, or an earlier folder where it needs a file
};

// The files and folders that the entries of one archive make below the
// destination, taken in archive order, so that which entry gets a path
// never depends on which one is inflated first. Paths are compared as
// written after folding "." steps and doubled separators.
class entry_paths {
public:
    entry_path_t add_file(const std::string& entry_name);
    void add_folder(const std::string& entry_name);

private:
    // Records the folders above `path`; false when a file stands at one.
    bool add_parents(const std::string& path);

    std::unordered_set<std::string> m_files;
    std::unordered_set<std::string> m_folders;
};
