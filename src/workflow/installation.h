#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Unpacks `archive` in a staging folder inside `install_dir` and places each
// file it holds directly in `install_dir` (folders flattened) by a link, so
// no byte is written twice and no file stands there half written. A file
// already there is kept, and of two entries with one name the first in the
// archive is placed. An entry named like one of velkin's own files in the
// installation folder is skipped, with a line for `warn`.
//
// First it removes what killed runs left in `install_dir` and the archive's
// folder, and checks that `install_dir` has room for the unpacked size. The
// staging folder goes on every way out. `stop` is asked on this thread only;
// once it says true the step ends with "Interrupted". Throws
// std::runtime_error with one line of text.
void install_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                     const std::function<bool()>& stop, const std::function<void(const std::string&)>& warn);
