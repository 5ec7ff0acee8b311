#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/progress.h"

namespace {

const uint64_t mib = uint64_t{1} << 20;

TEST(ProgressLine, ShowsDoneOfTotalPercentRateAndTimeLeft)
{
    struct Case {
        uint64_t done;
        std::optional<uint64_t> total;
        std::optional<double> rate;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0, 100 * mib, 0, "0 B of 100.0 MiB  0%  0 B/s"},
        {50 * mib, 100 * mib, 50.0 * mib, "50.0 MiB of 100.0 MiB  50%  50.0 MiB/s  0:01 left"},
        {mib, uint64_t{3} << 30, 512.0 * 1024, "1.0 MiB of 3.0 GiB  0%  512.0 KiB/s  1:42:22 left"},
        // An estimate that falls short never shows more than all of it.
        {200 * mib, 100 * mib, 50.0 * mib, "100.0 MiB of 100.0 MiB  100%  50.0 MiB/s  0:00 left"},
        // Until the rate is measured it is not shown, nor the time left.
        {0, 100 * mib, std::nullopt, "0 B of 100.0 MiB  0%"},
        {mib, uint64_t{3} << 30, std::nullopt, "1.0 MiB of 3.0 GiB  0%"},
        // A total not known: the bytes so far and the rate, no share of
        // anything and no time left.
        {0, std::nullopt, std::nullopt, "0 B so far"},
        {65 * mib, std::nullopt, std::nullopt, "65.0 MiB so far"},
        {uint64_t{3} << 30, std::nullopt, 250.5 * mib, "3.0 GiB so far  250.5 MiB/s"},
        {70 * mib, std::nullopt, 0, "70.0 MiB so far  0 B/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressMeter::line(c.done, c.total, c.rate), c.line) << c.line;
    }
}

// The figures of a run's redraws, as (seconds, bytes done), and the rate
// told after the last of them.
TEST(RecentRate, IsMeasuredOverTheLastSecondsOnceTheyAreLongEnough)
{
    struct Case {
        const char* what;
        std::vector<std::pair<double, uint64_t>> figures;
        std::optional<double> rate;
    };
    const std::vector<Case> cases = {
        {"no figure", {}, std::nullopt},
        // A first frame drawn at once after a first read ahead of 1 MiB
        // once told of hundreds of GiB a second.
        {"one figure, however much it counts", {{0.000005, mib}}, std::nullopt},
        {"figures spanning less than half a second", {{0.0, mib}, {0.25, 2 * mib}, {0.4999, 3 * mib}}, std::nullopt},
        // The bytes counted at the first figure were done before it.
        {"half a second", {{0.0, mib}, {0.25, 2 * mib}, {0.5, 11 * mib}}, 20.0 * mib},
        {"a stall", {{0.0, 10 * mib}, {1.0, 10 * mib}}, 0.0},
        {"a count that went back", {{0.0, 10 * mib}, {1.0, 0}}, 0.0},
        // 100 MiB/s for ten seconds, then 10 MiB/s: after five seconds at
        // the new speed only the new speed is told.
        {"the last five seconds",
         {{0.0, 0}, {5.0, 500 * mib}, {10.0, 1000 * mib}, {11.0, 1010 * mib}, {15.0, 1050 * mib}},
         10.0 * mib},
        {"a newer figure that spans less than five seconds keeps an older one",
         {{0.0, 0}, {5.0, 500 * mib}, {10.0, 1000 * mib}, {11.0, 1010 * mib}, {14.0, 1040 * mib}},
         (1040.0 - 500.0) * mib / 9.0},
    };
    for (const Case& c : cases) {
        RecentRate rate;
        for (const auto& [seconds, done] : c.figures) rate.add(seconds, done);
        ASSERT_EQ(rate.rate().has_value(), c.rate.has_value()) << c.what;
        if (c.rate) {
            EXPECT_DOUBLE_EQ(*rate.rate(), *c.rate) << c.what;
        }
    }
}

// The line as written: over the terminal's escape codes, or, on a console
// that refuses them, over spaces that cover what the old line leaves.
TEST(ProgressMeter, RedrawsAndErasesWithEscapesOrWithSpaces)
{
    struct Case {
        std::string line;
        size_t shown;
        bool escapes;
        std::string redraw;
        std::string erasure;
    };
    const std::vector<Case> cases = {
        {"1.0 MiB of 3.0 GiB  0%", 0, true, "\r\x1b[K1.0 MiB of 3.0 GiB  0%", "\r\x1b[K"},
        {"1.0 MiB of 3.0 GiB  0%", 40, true, "\r\x1b[K1.0 MiB of 3.0 GiB  0%", "\r\x1b[K"},
        {"1.0 MiB of 3.0 GiB  0%", 0, false, "\r1.0 MiB of 3.0 GiB  0%", "\r\r"},
        {"12.0 MiB", 8, false, "\r12.0 MiB", "\r        \r"},
        {"0 B", 8, false, "\r0 B     ", "\r        \r"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressMeter::redraw(c.line, c.shown, c.escapes), c.redraw) << c.line << " over " << c.shown;
        EXPECT_EQ(ProgressMeter::erasure(c.shown, c.escapes), c.erasure) << c.shown;
    }
}

TEST(ProgressMeter, DrawsNothingWhenStandardErrorIsNoTerminal)
{
    testing::internal::CaptureStderr();
    {
        ProgressMeter meter(uint64_t{1} << 30, [] { return uint64_t{1} << 20; });
        meter.pause();
        meter.resume();
        ProgressMeter unknown([] { return uint64_t{1} << 30; });
        unknown.pause();
        unknown.resume();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
