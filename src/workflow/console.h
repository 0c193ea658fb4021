#pragma once

// What the command shows and asks while it works, supplied by the command
// line. An empty function shows nothing (a script, a test).

#include "catalog/package_naming.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct workflow_console {
    // Shows the numbered list and returns the position (from 1) of the
    // package the user picks.
    std::function<size_t(const std::vector<package_entry_t>&)> choose_package;
    // No package fits the target.
    std::function<void()> nothing_available;
    // One package's download: its label ("[2/4] name") and the bytes an
    // earlier run left, its progress, and its end.
    std::function<void(const std::string& label, uint64_t resumed)> download_started;
    std::function<void(uint64_t received, int64_t total)> download_progress;
    std::function<void(bool complete)> download_finished;
    // A line about something skipped that the user should know of.
    std::function<void(const std::string& line)> warn;
};
