#pragma once

// The command's console: the package list and its question, or the list
// for scripts, on standard output; the download meter and warnings on
// standard error.

#include "repository/listing.h"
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

// One line of the list for scripts: the blob name made printable (as in
// the numbered list: a tab or line feed in it cannot split the line), a
// tab, its time as YYYY-MM-DDTHH:MM:SSZ (UTC), a tab, its size in bytes or
// "-" when the listing gave none (a virtual directory), and a line feed.
std::string script_list_line(const listed_package_t& package);

// The list for scripts: one line per package, in list order; empty for no
// package.
std::string format_script_list(const std::vector<listed_package_t>& packages);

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
