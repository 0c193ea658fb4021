#pragma once

#include "files/file_descriptor.h"

#include <filesystem>

// The start of the name of a staging folder.
extern const char* const staging_prefix;

// A hidden folder of this run's own (<prefix>XXXXXX) inside `parent`, so
// that what is unpacked there is on the file system it is placed on. It is
// held (see hold_as_owner) through a file inside it while it exists, and
// removed with all its content when its owner goes. Throws
// std::system_error when it cannot be made.
class staging_folder {
public:
    explicit staging_folder(const std::filesystem::path& parent);
    ~staging_folder();
    staging_folder(const staging_folder&) = delete;
    staging_folder& operator=(const staging_folder&) = delete;
    // Where to unpack: a folder below the hold's file, so no entry meets it.
    const std::filesystem::path& files() const { return m_files; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_files;
    file_descriptor m_hold;
};

// The inodes a staging folder takes before anything lands in it: itself,
// the hold's file and the folder below it.
constexpr unsigned staging_folder_inodes = 3;

// Removes from `folder` (not below it) the staging folders and placement
// temporaries that no live run holds: those of a run that was killed, or
// lost power. Those of live runs, and anything not of this user, stay.
// Failures are ignored: what cannot be removed now stays for a later run.
void remove_abandoned(const std::filesystem::path& folder);
