#pragma once

// The command's console: the package list and its question on standard
// output, the download meter and warnings on standard error.

#include "workflow/console.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The position (from 1) that an answer picks among `count` packages, read
// the way std::stoi reads it; 0 when it is outside 1..count. Throws
// std::invalid_argument or std::out_of_range ("stoi") for no number at all
// or one beyond a 32-bit int.
size_t package_number(const std::string& answer, size_t count);

// The numbered list shown before the package question, names made printable.
std::string format_package_list(const std::vector<package_entry_t>& packages);

class progress_meter;

// The console of one run on this process's standard streams. The meter is
// drawn only when standard error is a terminal.
class terminal_console {
public:
    terminal_console();
    ~terminal_console();
    terminal_console(const terminal_console&) = delete;
    terminal_console& operator=(const terminal_console&) = delete;
    const workflow_console& console() const { return m_console; }

private:
    workflow_console m_console;
    std::unique_ptr<progress_meter> m_meter;
    double m_started = 0;
};
