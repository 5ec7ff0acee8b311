#include <gtest/gtest.h>

#include <string>

#include "shared/progress.h"

namespace {

TEST(ProgressLine, ShowsDoneOfTotalPercentRateAndTimeLeft)
{
    const uint64_t mib = uint64_t{1} << 20;
    EXPECT_EQ(ProgressMeter::line(0, 100 * mib, 0), "0 B of 100.0 MiB  0%  0 B/s");
    EXPECT_EQ(ProgressMeter::line(50 * mib, 100 * mib, 1.0), "50.0 MiB of 100.0 MiB  50%  50.0 MiB/s  0:01 left");
    EXPECT_EQ(ProgressMeter::line(mib, uint64_t{3} << 30, 2.0), "1.0 MiB of 3.0 GiB  0%  512.0 KiB/s  1:42:22 left");
    // An estimate that falls short never shows more than all of it.
    EXPECT_EQ(ProgressMeter::line(200 * mib, 100 * mib, 2.0), "100.0 MiB of 100.0 MiB  100%  50.0 MiB/s  0:00 left");
}

TEST(ProgressMeter, DrawsNothingWhenStandardErrorIsNoTerminal)
{
    testing::internal::CaptureStderr();
    {
        ProgressMeter meter(uint64_t{1} << 30, [] { return uint64_t{1} << 20; });
        meter.pause();
        meter.resume();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
