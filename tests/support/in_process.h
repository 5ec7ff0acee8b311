// Runs a program's entry in this process, in a scratch directory, with its
// console captured: as the fuzz targets run it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/program_runner.h"

struct InProcessRun {
    int status = -1;
    std::string out;
};

// `around` runs the program, so that a test can set the stage just for it.
inline InProcessRun run_in_process(const ScratchDir& dir, int (*program)(int, char**), std::vector<std::string> args,
                                   const std::function<int(const std::function<int()>&)>& around = {})
{
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(::chdir(dir.path().c_str()), 0);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::function<int()> run = [&] { return program(static_cast<int>(args.size()), argv.data()); };
    InProcessRun result;
    result.status = around ? around(run) : run();
    result.out = testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(::chdir(cwd), 0);
    return result;
}
