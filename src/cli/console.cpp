#include "cli/console.h"

#include "cli/progress.h"
#include "cli/utils.h"
#include "text/dates.h"
#include "text/printable.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace {

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// YYYY-MM-DDTHH:MM:SSZ; times before 1970 count back from it.
std::string utc_timestamp(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
        --days;
    }
    const civil_date_t date = civil_from_days(days);
    char text[64];
    (void)std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", date.year, date.month, date.day,
                        static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                        static_cast<int>(of_day % 60));
    return text;
}

}  // namespace

size_t package_number(const std::string& answer, size_t count)
{
    const int number = std::stoi(answer);
    return number >= 1 && static_cast<size_t>(number) <= count ? static_cast<size_t>(number) : 0;
}

std::string format_package_list(const std::vector<package_entry_t>& packages)
{
    std::string text = "\nThe following  packages are available :\n";
    for (size_t i = 0; i < packages.size(); ++i) {
        char number[32];
        (void)std::snprintf(number, sizeof number, "[%2zu] ", i + 1);
        // Blob names come from the storage service: an escape sequence or a
        // line feed in one must not reach the terminal raw.
        text += number + printable_name(packages[i].first) + "\n";
    }
    return text;
}

std::string script_list_line(const listed_package_t& package)
{
    const auto& size = package.facts.size;
    return printable_name(package.entry.first) + "\t" + utc_timestamp(package.entry.second) + "\t" +
           (size ? std::to_string(*size) : "-") + "\n";
}

std::string format_script_list(const std::vector<listed_package_t>& packages)
{
    std::string text;
    for (const auto& package : packages)
        text += script_list_line(package);
    return text;
}

terminal_console::terminal_console()
{
    m_console.choose_package = [](const std::vector<package_entry_t>& packages) {
        std::cout << format_package_list(packages);
        size_t number;
        while ((number = package_number(prompt_for_parameter("Enter the desired package number"), packages.size())) == 0)
            std::cout << "Invalid product index !" << std::endl;
        return number;
    };
    m_console.nothing_available = [] {
        std::cout << "\nNo package is available for download for this target." << std::endl;
    };
    m_console.warn = [this](const std::string& line) {
        if (m_meter && m_meter->drawn())
            std::cerr << '\n';  // the meter goes on below the line
        std::cerr << printable_name(line) << std::endl;
    };
    // Like curl and wget: on standard error, and only for a person watching.
    if (!::isatty(STDERR_FILENO))
        return;
    m_console.download_started = [this](const std::string& label, uint64_t resumed) {
        m_meter = std::make_unique<progress_meter>(std::cerr, printable_name(label));
        m_meter->resume_from(resumed);
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
            m_meter->fit_to(size.ws_col);
        m_started = seconds_now();
    };
    m_console.download_progress = [this](uint64_t received, int64_t total) {
        if (m_meter)
            m_meter->update(received, total, seconds_now() - m_started);
    };
    m_console.download_finished = [this](bool complete) {
        if (m_meter)
            m_meter->finish(complete, seconds_now() - m_started);
        m_meter.reset();
    };
}

terminal_console::~terminal_console() = default;
