#pragma once

#include <filesystem>

// Copies `from` into place as `to`, through a hidden temporary file beside
// `to`, so that no half-written file ever stands under `to`'s name, not even
// after a crash or a full disk. With `replace` an existing `to` is replaced;
// without it an existing `to` is kept and false is returned. The copy has
// `from`'s permission bits (less the umask). `stop` is asked between pieces
// of a large copy; once it says true the copy ends with "Interrupted".
// Throws std::runtime_error "Failed to place file <to>: <reason>".
bool copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                     bool (*stop)() = nullptr);
