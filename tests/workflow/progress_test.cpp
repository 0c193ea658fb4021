#include "workflow/progress.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(FormatProgress, ShowsWhatIsKnown)
{
    struct progress_case {
        uint64_t received;
        int64_t total;
        double elapsed;
        const char* line;
    };
    const progress_case cases[] = {
        {0, 1048576, 0, "0 B / 1.0 MiB  0%"},
        {524288, 1048576, 1, "512.0 KiB / 1.0 MiB  50%  512.0 KiB/s  0:01 left"},
        {1048576, 1048576, 2, "1.0 MiB / 1.0 MiB  100%  512.0 KiB/s"},
        {1048576, -1, 2, "1.0 MiB  512.0 KiB/s"},
        {1048576, -1, 0.01, "1.0 MiB"},
        {0, 0, 0, "0 B / 0 B  100%"},
        {10485760, 1073741824, 10, "10.0 MiB / 1.0 GiB  0%  1.0 MiB/s  16:54 left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_progress(c.received, c.total, c.elapsed), c.line);
}

TEST(FormatSummary, GivesSizeTimeAndAverageRate)
{
    struct summary_case {
        uint64_t received;
        double elapsed;
        uint64_t resumed_from;
        const char* line;
    };
    const summary_case cases[] = {
        {10485760, 4, 0, "10.0 MiB in 4.0 s, 2.5 MiB/s"},
        {10485760, 4, 5242880, "10.0 MiB in 4.0 s, 1.2 MiB/s"},  // half came from an earlier run
        {1073741824ull, 125.4, 0, "1.0 GiB in 2:05, 8.2 MiB/s"},
        {0, 0, 0, "0 B in 0.0 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_summary(c.received, c.elapsed, c.resumed_from), c.line);
}

TEST(ProgressMeter, RedrawsAtMostTenTimesASecondAndEndsWithTheSummary)
{
    std::ostringstream out;
    progress_meter meter(out, "[2/4] cvn-sdk.zip");
    for (int i = 0; i <= 100; ++i)  // a hundred updates within one second
        meter.update(static_cast<uint64_t>(i) * 10, 1000, i * 0.01);
    meter.finish(true, 1.0);
    const std::string text = out.str();
    const auto draws = std::count(text.begin(), text.end(), '\r');
    EXPECT_GE(draws, 11);
    EXPECT_LE(draws, 13);
    EXPECT_NE(text.find("\r[2/4] cvn-sdk.zip  1000 B / 1000 B  100%"), std::string::npos);
    EXPECT_NE(text.find("\r[2/4] cvn-sdk.zip  1000 B in 1.0 s, 1000 B/s"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(ProgressMeter, CountsTheRateFromWhereAnEarlierRunStopped)
{
    std::ostringstream out;
    progress_meter meter(out);
    meter.resume_from(500);
    meter.update(600, 1000, 0.2);
    meter.update(1000, 1000, 1);
    meter.finish(true, 1);
    EXPECT_NE(out.str().find("1000 B in 1.0 s, 500 B/s"), std::string::npos) << out.str();
}

TEST(ProgressMeter, AnUnfinishedDownloadOnlyEndsTheLine)
{
    std::ostringstream out;
    progress_meter meter(out, "p.zip");
    meter.update(10, 1000, 0.5);
    meter.finish(false, 1);
    EXPECT_EQ(out.str(), "\rp.zip  10 B / 1000 B  1%  20 B/s  0:50 left\n");
}

TEST(ProgressMeter, WipesALongerEarlierLineAndWritesNothingWhenNeverDrawn)
{
    std::ostringstream out;
    progress_meter meter(out);
    meter.update(2000000, -1, 1);
    meter.update(5, -1, 2);
    const std::string text = out.str();
    const std::string second = text.substr(text.rfind('\r') + 1);
    EXPECT_EQ(second.size(), text.substr(1, text.rfind('\r') - 1).size());
    std::ostringstream silent;
    progress_meter unused(silent);
    unused.finish(false, 1);
    EXPECT_EQ(silent.str(), "");
}

TEST(FitLine, KeepsALineWithinTheTerminal)
{
    const std::string progress = "10.0 MiB / 1.0 GiB  0%  1.0 MiB/s  16:54 left";  // 45 bytes
    struct fit_case {
        const char* label;
        size_t width;
        std::string line;
    };
    const fit_case cases[] = {
        {"[2/4] cvn-gpu-vex-2.0-deb-amd64.zip", 0, "[2/4] cvn-gpu-vex-2.0-deb-amd64.zip  " + progress},
        {"[2/4] cvn-gpu-vex-2.0-deb-amd64.zip", 200, "[2/4] cvn-gpu-vex-2.0-deb-amd64.zip  " + progress},
        {"[2/4] cvn-gpu-vex-2.0-deb-amd64.zip", 80, "[2/4] cvn-gpu-v...-deb-amd64.zip  " + progress},
        {"", 30, progress.substr(0, 29)},
        {"[1/1] x.zip", 40, ("[1/1] x.zip  " + progress).substr(0, 39)},  // no room worth a label
        // A two-byte character at the cut is left out whole.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 60, "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9  " + progress},
    };
    for (const auto& c : cases) {
        const std::string line = fit_line(c.label, progress, c.width);
        EXPECT_EQ(line, c.line) << c.label << " in " << c.width;
        if (c.width > 0) {
            EXPECT_LT(line.size(), c.width) << c.label;
        }
    }
}
