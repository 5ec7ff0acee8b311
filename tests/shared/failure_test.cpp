/*
 * Checks that a reported failure reaches the right stream and gives the right status, and that
 * formatting matches printf. Each body goes through one helper, which captures both streams around
 * the call and hands back status and text together.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/failure.h"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(int (*body)(int, char**))
{
    // Both captures start before the body and end after it, so the helper can be called again
    // within one test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_reporting_failures(body, 0, nullptr);
    Outcome outcome{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return outcome;
}

TEST(RunReportingFailures, ABodyThatReturnsKeepsItsStatus)
{
    const Outcome outcome = run([](int, char**) {
        std::printf("report\n");
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "report\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(RunReportingFailures, AFailurePrintsItsMessageOnItsStreamAndSetsTheStatus)
{
    // The return type is spelled out because the lambda has no return statement: deduced, it would
    // be void and not convert to the pointer taken here.
    Outcome outcome = run([](int, char**) -> int {
        std::printf("before\n");
        fail_writing("OUT");
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "before\n\nError writing file : OUT\n");
    EXPECT_EQ(outcome.err, "");

    outcome = run([](int, char**) -> int { fail(5, "No end line\n", Channel::standard_error); });
    EXPECT_EQ(outcome.status, 5);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "No end line\n");
}

TEST(Format, FormatsLikePrintf)
{
    EXPECT_EQ(format("%s : %d", "size", 42), "size : 42");
    EXPECT_EQ(format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

}  // namespace
