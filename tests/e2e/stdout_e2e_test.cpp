// -c: the rebuilt (or decoded) file on standard output, the report on
// standard error; nothing goes out before its section is judged, a repair
// still gives the original, and a set that is not whole ends with status 1
// and a message, standard output holding only the part that held. -q: only
// what goes wrong is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/case_title.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"
#include "support/terminal_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title

using fixtures::random_bytes;

// Sections of 300 KiB: larger than a copy block, so that the kernel copies
// them; the last one short.
const size_t file_size = 1000000;
const size_t section_size = 300 * 1024;

// `data` cut as X.BIN into sections of section_size, with one recovery
// section.
void cut_with_one_recovery_section(const ScratchDir& dir, const std::string& data)
{
    dir.write("X.BIN", data);
    ASSERT_EQ(run_krovet(dir, {"-r", "1", "X.BIN", std::to_string(section_size)}).status, 0);
    fs::remove(dir.at("X.BIN"));
}

enum class Harm { none, missing, flipped };

struct StdoutCase {
    const char* title;
    std::vector<std::string> args;  // before the first section's name
    int recovery;                   // recovery sections a group
    Harm harm;                      // done to X.003
    bool uuencoded;
    int status;
    bool whole;  // standard output holds the whole file; else the first two sections' payloads
    std::vector<std::string> told;  // on standard error
};

class ToStandardOutput : public testing::TestWithParam<StdoutCase> {};

TEST_P(ToStandardOutput, GivesTheFileOrSaysItIsNot)
{
    const StdoutCase& c = GetParam();
    const std::string data = random_bytes(file_size, 7);
    ScratchDir dir;
    dir.write("X.BIN", data);
    std::vector<std::string> cut{"X.BIN", std::to_string(section_size)};
    if (c.recovery > 0) cut.insert(cut.begin(), {"-r", std::to_string(c.recovery)});
    if (c.uuencoded) cut.insert(cut.begin(), "-u");
    ASSERT_EQ(run_krovet(dir, cut).status, 0);
    fs::remove(dir.at("X.BIN"));
    // The payload before section 3: what two sections carry.
    int64_t before_third = 0;
    for (const char* name : {"X.001", "X.002"}) {
        const std::string bytes = dir.read(name);
        before_third += static_cast<int64_t>(bytes.size() - bytes.find('\n') - 1);
    }
    std::string third = dir.read("X.003");
    if (c.harm == Harm::missing) fs::remove(dir.at("X.003"));
    if (c.harm == Harm::flipped) {
        third[third.size() - 10] ^= 0x01;
        dir.write("X.003", third);
    }
    const std::vector<std::string> before = dir.names();

    std::vector<std::string> args = c.args;
    args.push_back("X.001");
    RunOptions options;
    options.close_input = true;
    const RunResult result = run_plivanto(dir, args, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.whole) {
        EXPECT_TRUE(result.out == data) << result.out.size();
        EXPECT_TRUE(result.err.ends_with(c.uuencoded ? "Done UUdecoding \"X.BIN\".\n" : "\nDone.\n")) << result.err;
    } else {
        ASSERT_EQ(static_cast<int64_t>(result.out.size()), before_third) << result.err;
        EXPECT_TRUE(result.out == data.substr(0, result.out.size()));
        EXPECT_NE(result.err.find("\nStandard output has the first " + std::to_string(before_third) +
                                  " bytes only, not the whole file.\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("Done"), std::string::npos) << result.err;
    }
    for (const std::string& text : c.told) EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
    // Nothing is made on disk, whole or not.
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, ToStandardOutput,
    testing::Values(
        StdoutCase{"Whole", {"-c"}, 0, Harm::none, false, 0, true, {"Output file size : 1000000\n"}},
        StdoutCase{"LongForm", {"--stdout"}, 0, Harm::none, false, 0, true, {"Processing X.004 ...\n"}},
        StdoutCase{"DamagedWithoutRecovery", {"-c"}, 0, Harm::flipped, false, 1, false,
                   {"\nChecksum error in section : X.003\n"}},
        StdoutCase{"MissingWithoutRecovery", {"-c"}, 0, Harm::missing, false, 1, false,
                   {"\nError reading file : X.003. Program terminated.\n"}},
        StdoutCase{"DamagedAndRepaired", {"-c"}, 1, Harm::flipped, false, 0, true,
                   {"Output file size : 1000000\n", "Repaired section : X.003 (damaged)\n"}},
        StdoutCase{"MissingAndRepairedUnasked", {"-c"}, 1, Harm::missing, false, 0, true,
                   {"Section not found, to be rebuilt from the recovery sections : X.003\n",
                    "Repaired section : X.003 (missing)\n"}},
        StdoutCase{"Uudecoded", {"-c", "-u"}, 0, Harm::none, true, 0, true, {"\nUUdecoding \"X.UUE\"...\n"}},
        StdoutCase{"UudecodedAfterARepair", {"-u", "-c"}, 1, Harm::missing, true, 0, true,
                   {"Repaired section : X.003 (missing)\n"}}),
    [](const testing::TestParamInfo<StdoutCase>& info) { return std::string(info.param.title); });

// -c may stand anywhere on the line, as --search may.
TEST(Stdout, TheFlagMayFollowTheName)
{
    const std::string data = random_bytes(5000, 8);
    ScratchDir dir;
    dir.write("X.BIN", data);
    ASSERT_EQ(run_krovet(dir, {"X.BIN", "2k"}).status, 0);
    fs::remove(dir.at("X.BIN"));
    const RunResult result = run_plivanto(dir, {"X.001", "-c"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == data);
    EXPECT_FALSE(dir.exists("X.BIN"));
}

TEST(Stdout, RawPiecesJoinToStandardOutput)
{
    const std::string data = random_bytes(700000, 9);
    ScratchDir dir;
    for (size_t at = 0, n = 0; at < data.size(); at += 300000, ++n) {
        dir.write("P.00" + std::to_string(n), data.substr(at, 300000));
    }
    const RunResult result = run_plivanto(dir, {"--raw", "-c", "P.000"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == data);
    EXPECT_TRUE(result.err.ends_with("Output file size : 700000\nDone.\n")) << result.err;
    EXPECT_FALSE(dir.exists("P"));
}

// Into a file the shell opened, to truncate or to append: the bytes land
// where the file's own position (or end) is.
TEST(Stdout, IntoAFileTheShellOpened)
{
    SKIP_UNDER_WINE("the shell's redirection is Linux's here");
    const std::string data = random_bytes(file_size, 10);
    ScratchDir dir;
    dir.write("X.BIN", data);
    ASSERT_EQ(run_krovet(dir, {"X.BIN", std::to_string(section_size)}).status, 0);
    fs::remove(dir.at("X.BIN"));
    dir.write("appended", "kept\n");
    const std::string line = std::string("'") + PLIVANTO_BINARY + "' -c X.001 > whole 2>/dev/null && '" +
                             PLIVANTO_BINARY + "' -c X.001 >> appended 2>/dev/null";
    const RunResult result = run_program("/bin/sh", {"-c", line}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(dir.read("whole") == data);
    EXPECT_TRUE(dir.read("appended") == "kept\n" + data);
}

// A file the shell opened that is one of the set's own is refused before a
// byte goes into it, with or without a repair; a full disk is a failed
// write, and the count of what went out is what was written.
TEST(Stdout, NeverIntoASectionAndAFullDiskCountsNothingSent)
{
    SKIP_UNDER_WINE("the shell's redirection and /dev/full are Linux's here");
    const std::string data = random_bytes(file_size, 14);
    ScratchDir dir;
    cut_with_one_recovery_section(dir, data);
    const std::string fourth = dir.read("X.004");
    for (const bool repair : {false, true}) {
        if (repair) fs::remove(dir.at("X.002"));
        const std::string line = std::string("'") + PLIVANTO_BINARY + "' -c X.001 </dev/null >>X.004";
        const RunResult result = run_program("/bin/sh", {"-c", line}, dir.path());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("\nError writing file : standard output\n"), std::string::npos) << result.err;
        EXPECT_TRUE(dir.read("X.004") == fourth) << (repair ? "with a repair" : "whole");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "X.001"}, std::vector<std::string>{"--raw", "-c", "X.003"}}) {
        std::string line = "'" + std::string(PLIVANTO_BINARY) + "'";
        for (const std::string& arg : args) line += " " + arg;
        const RunResult result = run_program("/bin/sh", {"-c", line + " </dev/null >/dev/full"}, dir.path());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(result.err.ends_with("\nError writing file : standard output\n"
                                         "\nStandard output has the first 0 bytes only, not the whole file.\n"))
            << result.err;
    }
}

// A reader that goes away is a failed write that is reported, and leaves
// no scratch file behind.
TEST(Stdout, AReaderThatGoesAwayEndsTheRunAsAFailure)
{
    SKIP_UNDER_WINE("the shell's pipe is Linux's here");
    const std::string data = random_bytes(file_size, 11);
    ScratchDir dir;
    cut_with_one_recovery_section(dir, data);
    fs::remove(dir.at("X.002"));
    const std::vector<std::string> before = dir.names();
    const std::string line = std::string("set -o pipefail; '") + PLIVANTO_BINARY +
                             "' -c X.001 </dev/null 2>err.txt | head -c 10 >/dev/null";
    const RunResult result = run_program("/bin/bash", {"-c", line}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(dir.read("err.txt").find("Error writing file"), std::string::npos) << dir.read("err.txt");
    fs::remove(dir.at("err.txt"));
    EXPECT_EQ(dir.names(), before);
}

// Never onto a terminal: refused before anything is read.
TEST(Stdout, RefusedOnATerminal)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    dir.write("X.BIN", random_bytes(5000, 12));
    ASSERT_EQ(run_krovet(dir, {"X.BIN", "2k"}).status, 0);
    fs::remove(dir.at("X.BIN"));
    const TerminalRun run = at_terminal(PLIVANTO_BINARY, {"-c", "X.001"}, dir.path());
    EXPECT_NE(run.shown.find("Standard output is a terminal : the file is not written there (-c wants a pipe or a "
                             "file). Program terminated."),
              std::string::npos)
        << run.shown;
    EXPECT_EQ(run.shown.find("Output file name"), std::string::npos) << run.shown;
}

// -q: a run that goes well tells nothing; what goes wrong, and what the
// recovery sections mended, is still told.
struct QuietCase {
    const char* title;
    std::vector<std::string> args;
    Harm harm;
    int recovery;
    int status;
    std::string out;  // all of standard output
};

class Quiet : public testing::TestWithParam<QuietCase> {};

TEST_P(Quiet, TellsOnlyWhatGoesWrong)
{
    const QuietCase& c = GetParam();
    ScratchDir dir;
    const std::string data = random_bytes(5000, 13);
    dir.write("X.BIN", data);
    std::vector<std::string> cut{"X.BIN", "2k"};
    if (c.recovery > 0) cut.insert(cut.begin(), {"-r", std::to_string(c.recovery)});
    ASSERT_EQ(run_krovet(dir, cut).status, 0);
    fs::remove(dir.at("X.BIN"));
    if (c.harm == Harm::missing) fs::remove(dir.at("X.002"));
    if (c.harm == Harm::flipped) {
        std::string bytes = dir.read("X.002");
        bytes.back() ^= 0x01;
        dir.write("X.002", bytes);
    }
    std::vector<std::string> args = c.args;
    args.push_back("X.001");
    RunOptions options;
    options.close_input = true;
    const RunResult result = run_plivanto(dir, args, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.status == 0) {
        EXPECT_TRUE(dir.read("X.BIN") == data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quiet, Quiet,
    testing::Values(QuietCase{"Whole", {"-q"}, Harm::none, 0, 0, ""},
                    QuietCase{"LongForm", {"--quiet"}, Harm::none, 0, 0, ""},
                    QuietCase{"Repaired", {"-q"}, Harm::missing, 1, 0,
                              "\nSection not found, to be rebuilt from the recovery sections : X.002\n"
                              "Repaired section : X.002 (missing)\n"},
                    QuietCase{"Damaged", {"-q"}, Harm::flipped, 0, 1, "\nChecksum error in section : X.002\n"},
                    QuietCase{"AskedFor", {"-q"}, Harm::missing, 0, 1,
                              "\nError reading file : X.002\nEnter the section[ .002 ] (w/ full path) : "
                              "\nError reading file : X.002. Program terminated.\n"}),
    [](const testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.title); });

}  // namespace
