#include "workflow/progress.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(FormatBytes, UsesBinaryUnits)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
        {10 * 1024 * 1024, "10.0 MiB"}, {1073741824ull, "1.0 GiB"}, {5ull << 40, "5.0 TiB"}, {5ull << 50, "5120.0 TiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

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

TEST(ProgressMeter, RedrawsAtMostTenTimesASecondAndAlwaysTheEnd)
{
    std::ostringstream out;
    progress_meter meter(out);
    for (int i = 0; i <= 100; ++i)  // a hundred updates within one second
        meter.update(static_cast<uint64_t>(i) * 10, 1000, i * 0.01);
    meter.finish();
    const std::string text = out.str();
    const auto draws = std::count(text.begin(), text.end(), '\r');
    EXPECT_GE(draws, 10);
    EXPECT_LE(draws, 12);
    EXPECT_NE(text.find("1000 B / 1000 B  100%"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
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
    unused.finish();
    EXPECT_EQ(silent.str(), "");
}
