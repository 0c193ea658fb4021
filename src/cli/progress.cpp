#include "cli/progress.h"

#include "files/disk_space.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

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

namespace {

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The first `count` bytes of `text`, fewer rather than half a character.
std::string head_of(const std::string& text, size_t count)
{
    while (count > 0 && count < text.size() && is_continuation(text[count]))
        --count;
    return text.substr(0, count);
}

std::string tail_of(const std::string& text, size_t count)
{
    size_t start = text.size() - std::min(count, text.size());
    while (start < text.size() && is_continuation(text[start]))
        ++start;
    return text.substr(start);
}

}  // namespace

std::string fit_line(const std::string& label, const std::string& progress, size_t width)
{
    std::string whole = label.empty() ? progress : label + "  " + progress;
    if (width == 0 || whole.size() < width)
        return whole;
    const size_t room = width - 1;  // the cursor's column
    const size_t for_label = room > progress.size() + 2 ? room - progress.size() - 2 : 0;
    if (!label.empty() && for_label >= 9) {
        const size_t keep = for_label - 3;
        return head_of(label, keep - keep / 2) + "..." + tail_of(label, keep / 2) + "  " + progress;
    }
    return head_of(whole, room);
}

void progress_meter::draw(std::string line)
{
    line = fit_line(m_label, line, m_width);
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
