#include "workflow/progress.h"

#include <cmath>
#include <cstdio>
#include <ostream>

std::string format_bytes(uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string format_progress(uint64_t received, int64_t total, double elapsed_seconds, uint64_t resumed_from)
{
    std::string line = format_bytes(received);
    const bool known_total = total >= 0;
    if (known_total) {
        line += " / " + format_bytes(static_cast<uint64_t>(total));
        const unsigned percent =
            total == 0 ? 100u : static_cast<unsigned>(100.0 * static_cast<double>(received) / static_cast<double>(total));
        line += "  " + std::to_string(percent > 100 ? 100 : percent) + "%";
    }
    const uint64_t fetched = received > resumed_from ? received - resumed_from : 0;
    if (elapsed_seconds >= 0.1 && fetched > 0) {
        const double rate = static_cast<double>(fetched) / elapsed_seconds;
        line += "  " + format_bytes(static_cast<uint64_t>(rate)) + "/s";
        if (known_total && static_cast<uint64_t>(total) > received) {
            const auto left = static_cast<uint64_t>(std::llround(static_cast<double>(static_cast<uint64_t>(total) - received) / rate));
            char text[48];
            (void)std::snprintf(text, sizeof text, "  %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                          static_cast<unsigned long long>(left % 60));
            line += text;
        }
    }
    return line;
}

std::string format_summary(uint64_t received, double elapsed_seconds, uint64_t resumed_from)
{
    char time[32];
    if (elapsed_seconds < 60) {
        (void)std::snprintf(time, sizeof time, "%.1f s", elapsed_seconds);
    } else {
        const auto seconds = static_cast<unsigned long long>(std::llround(elapsed_seconds));
        (void)std::snprintf(time, sizeof time, "%llu:%02llu", seconds / 60, seconds % 60);
    }
    std::string line = format_bytes(received) + " in " + time;
    const uint64_t fetched = received > resumed_from ? received - resumed_from : 0;
    if (elapsed_seconds > 0)
        line += ", " + format_bytes(static_cast<uint64_t>(static_cast<double>(fetched) / elapsed_seconds)) + "/s";
    return line;
}

void progress_meter::draw(std::string line)
{
    if (!m_label.empty())
        line = m_label + "  " + line;
    const size_t width = line.size();
    if (width < m_last_width)
        line.append(m_last_width - width, ' ');  // wipe what the longer line left
    m_out << '\r' << line << std::flush;
    m_last_width = width;
    m_drawn = true;
}

void progress_meter::update(uint64_t received, int64_t total, double now)
{
    if (received < m_resumed_from)
        m_resumed_from = 0;  // started afresh after all
    m_received = received;
    const bool complete = total >= 0 && received >= static_cast<uint64_t>(total);
    if (m_drawn && !complete && now - m_last_draw < 0.1)
        return;
    draw(format_progress(received, total, now, m_resumed_from));
    m_last_draw = now;
}

void progress_meter::finish(bool complete, double now)
{
    if (complete)
        draw(format_summary(m_received, now, m_resumed_from));
    if (m_drawn)
        m_out << std::endl;
    m_drawn = false;
    m_last_width = 0;
}
