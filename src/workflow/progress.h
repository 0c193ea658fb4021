#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// "1.5 MiB": binary units, one decimal from KiB on.
std::string format_bytes(uint64_t bytes);

// One line of the download meter. `total` is -1 when unknown; the rate and
// the time left are left out until some time has passed.
std::string format_progress(uint64_t received, int64_t total, double elapsed_seconds);

// Redraws one line in place, at most ten times a second and always for the
// last byte; finish() ends the line so that later output starts afresh.
class progress_meter {
public:
    explicit progress_meter(std::ostream& out) : m_out(out) {}
    // `now` is in seconds from the start of the download.
    void update(uint64_t received, int64_t total, double now);
    void finish();
    bool drawn() const { return m_drawn; }

private:
    std::ostream& m_out;
    bool m_drawn = false;
    double m_last_draw = 0;
    size_t m_last_width = 0;
};
