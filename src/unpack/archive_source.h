#pragma once

#include <filesystem>

class arriving_file;

// Where an archive is read from: the file at `path`, or, when `fd` is not
// negative, the file open there (`path` then only names it in messages;
// each reader reads through a descriptor of its own). With `arriving`,
// every read waits for its bytes to land and fails once they never will.
struct archive_source {
    std::filesystem::path path;
    int fd = -1;
    const arriving_file* arriving = nullptr;
};
