#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// One line of the download meter. `total` is -1 when unknown; the rate and
// the time left are left out until some time has passed. The rate counts
// the bytes from `resumed_from` on: what an earlier run fetched came for free.
std::string format_progress(uint64_t received, int64_t total, double elapsed_seconds, uint64_t resumed_from = 0);

// The meter's last line: "12.0 MiB in 3.2 s, 3.8 MiB/s" (times from a
// minute on as m:ss).
std::string format_summary(uint64_t received, double elapsed_seconds, uint64_t resumed_from = 0);

// "label  progress" cut to fit `width` columns (0: no limit) with room for
// the cursor: the label loses its middle to "...", and if that is not
// enough the line is cut at its end. Never splits a UTF-8 character.
std::string fit_line(const std::string& label, const std::string& progress, size_t width);

// Redraws one line in place, at most ten times a second and always for the
// last byte, each starting with `label`; finish() ends the line so that
// later output starts afresh, after a complete download with the summary.
class progress_meter {
public:
    explicit progress_meter(std::ostream& out, std::string label = "") : m_out(out), m_label(std::move(label)) {}
    // Bytes that an earlier run left: they count towards the total, not the rate.
    void resume_from(uint64_t received) { m_resumed_from = received; }
    // The terminal's width in columns; a line that would wrap redraws badly.
    void fit_to(size_t width) { m_width = width; }
    // `now` is in seconds from the start of the download.
    void update(uint64_t received, int64_t total, double now);
    void finish(bool complete, double now);
    bool drawn() const { return m_drawn; }

private:
    void draw(std::string line);

    std::ostream& m_out;
    std::string m_label;
    bool m_drawn = false;
    uint64_t m_resumed_from = 0;
    size_t m_width = 0;
    uint64_t m_received = 0;
    double m_last_draw = 0;
    size_t m_last_width = 0;
};
