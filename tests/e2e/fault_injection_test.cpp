// Faults from outside, end to end: a disk that fills up, sections that
// cannot be read or vanish, a console that is closed. Every one must end
// with its documented message and status, and never with "Done." after a
// lost write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

const std::string prompt2 = "\nError reading file : A.002\nEnter the section[ .002 ] (w/ full path) : ";

std::string three_payloads()
{
    return all_byte_values(4) + std::string(1000, 'x') + all_byte_values(2);
}

// Output of exactly `total` bytes: the limit at total - 1 fails on its last
// byte, the limit at total succeeds.
TEST(DiskFull, TheCombinersLastByteDecides)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    const std::string data = three_payloads();
    for (const long long limit : {static_cast<long long>(data.size()) - 1, static_cast<long long>(data.size())}) {
        ScratchDir dir;
        write_sections(dir, "A", "OUT", data, 3);
        RunOptions options;
        options.file_size_limit = limit;
        const RunResult result = run_plivanto(dir, {"A.001"}, options);
        const bool fits = limit == static_cast<long long>(data.size());
        EXPECT_EQ(result.status, fits ? 0 : 1) << limit;
        const std::string report = opening("OUT", "3") + processing("A.001") + processing("A.002") + processing("A.003");
        EXPECT_EQ(result.out, report + (fits ? closing(limit) : "\nError writing file : OUT\n")) << limit;
        // What did not fit leaves nothing, no partial file.
        if (fits) {
            EXPECT_EQ(dir.read("OUT"), data);
        }
        EXPECT_EQ(dir.names(), fits ? (std::vector<std::string>{"A.001", "A.002", "A.003", "OUT"})
                                    : (std::vector<std::string>{"A.001", "A.002", "A.003"}));
    }
}

TEST(DiskFull, DecodingStopsOnTheLastByteAfterTheTextFits)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    // Empty body lines each decode to 42 bytes, so a small text makes a
    // large file: 10 of them give 420 bytes from a text of about 40.
    const std::string text = "begin 644 dec.bin\n" + std::string(10, '\n') + "`\nend\n";
    for (const long long limit : {419LL, 420LL}) {
        ScratchDir dir;
        write_sections(dir, "B", "B.UUE", text, 2);
        RunOptions options;
        options.file_size_limit = limit;
        const RunResult result = run_plivanto(dir, {"-u", "B.001"}, options);
        const std::string report = opening("B.UUE", "2") + processing("B.001") + processing("B.002") +
                                   closing(static_cast<long long>(text.size())) + "\nUUdecoding \"B.UUE\"...\n";
        if (limit == 419) {
            EXPECT_EQ(result.out, report + "\nError writing file : dec.bin\n");
            EXPECT_EQ(result.status, 1);
            EXPECT_FALSE(dir.exists("dec.bin"));
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"B.001", "B.002", "B.UUE"}));
        } else {
            EXPECT_EQ(result.out, report + "\nDone UUdecoding \"dec.bin\".\n");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(dir.read("dec.bin"), std::string(420, '\0'));
        }
        EXPECT_EQ(result.err, "");
    }
}

TEST(DiskFull, TheSplitterRemovesWhatItWrote)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    for (const bool uuencode : {false, true}) {
        ScratchDir dir;
        dir.write("IN.BIN", three_payloads());
        RunOptions options;
        options.file_size_limit = 700;
        std::vector<std::string> args{"IN.BIN", "1k"};
        if (uuencode) args.insert(args.begin(), "-u");
        const RunResult result = run_krovet(dir, args, options);
        EXPECT_EQ(result.out, "Input file name : IN.BIN\n" + std::string(uuencode ? "UUencoded as : IN.UUE\n" : "") +
                                  "Section size : 1024\nLast section : " + (uuencode ? "4" : "3") + "\n\n" + rule +
                                  "\nWriting IN.001 ...\n\nError writing file : IN.001\n");
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"IN.BIN"}) << (uuencode ? "with -u" : "plain");
    }
}

TEST(UnreadableSection, AFileWithoutReadPermissionIsAskedFor)
{
    SKIP_UNDER_WINE("running as another user is Linux's");
    ScratchDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    write_sections(dir, "A", "OUT", three_payloads(), 3);
    ASSERT_EQ(::chmod(dir.at("A.002").c_str(), 0), 0);
    RunOptions options;
    options.as_nobody = true;
    const RunResult result = run_plivanto(dir, {"A.001"}, options);
    EXPECT_TRUE(result.out.ends_with(prompt2 + "\nError reading file : A.002. Program terminated.\n")) << result.out;
    EXPECT_EQ(result.status, 1);
}

TEST(UnreadableSection, AFirstSectionWithoutReadPermission)
{
    SKIP_UNDER_WINE("running as another user is Linux's");
    ScratchDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    write_sections(dir, "A", "OUT", three_payloads(), 1);
    ASSERT_EQ(::chmod(dir.at("A.001").c_str(), 0), 0);
    RunOptions options;
    options.as_nobody = true;
    const RunResult result = run_plivanto(dir, {"A.001"}, options);
    EXPECT_EQ(result.out, "\nError reading file : A.001\n");
    EXPECT_EQ(result.status, 1);
}

TEST(VanishingSection, ASectionGoneAfterTheHeaderPhaseIsAskedFor)
{
    // A.002 is missing, so the run stops at the prompt; meanwhile A.003,
    // there when the run began, disappears.
    ScratchDir dir;
    const std::string data = three_payloads();
    write_sections(dir, "A", "OUT", data, 3);
    dir.make_dir("elsewhere");
    std::filesystem::rename(dir.at("A.002"), dir.at("elsewhere/A.002"));
    RunOptions options;
    options.prompt = "Enter the section[ .002 ]";
    options.at_prompt = [&] { std::filesystem::remove(dir.at("A.003")); };
    options.input = "elsewhere/A.002\n";
    const RunResult result = run_plivanto(dir, {"A.001"}, options);
    EXPECT_EQ(result.out, opening("OUT", "3") + processing("A.001") + prompt2 + processing("elsewhere/A.002") +
                              "\nError reading file : A.003\nEnter the section[ .003 ] (w/ full path) : "
                              "\nError reading file : A.003. Program terminated.\n");
    EXPECT_EQ(result.status, 1);
    // What was copied before the failure goes with it.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.001", "elsewhere"}));
}

TEST(ClosedConsole, TheBuiltNameIsTriedOnceMore)
{
    ScratchDir dir;
    write_sections(dir, "A", "OUT", three_payloads(), 3);
    std::filesystem::remove(dir.at("A.002"));
    RunOptions options;
    options.close_input = true;
    const RunResult result = run_plivanto(dir, {"A.001"}, options);
    EXPECT_TRUE(result.out.ends_with(prompt2 + "\nError reading file : A.002. Program terminated.\n")) << result.out;
    EXPECT_EQ(result.status, 1);
}

TEST(FullConsole, AReportThatCannotBeShownIsAFailure)
{
    SKIP_UNDER_WINE("/dev/full is Linux's");
    ScratchDir dir;
    const std::string data = three_payloads();
    write_sections(dir, "A", "OUT", data, 3);
    RunOptions options;
    options.output_to_full_disk = true;
    for (const auto& run : {run_plivanto, run_krovet}) {
        const RunResult result = run(dir, run == run_plivanto ? std::vector<std::string>{"A.001"}
                                                               : std::vector<std::string>{"OUT", "1k"},
                                     options);
        EXPECT_EQ(result.err, "\nError writing to standard output\n");
        EXPECT_EQ(result.status, 1);
    }
    // The work itself was done.
    EXPECT_EQ(dir.read("OUT"), data);
}

}  // namespace

namespace {

using namespace fixtures;

// Small payloads are gathered into large writes; none may be held back
// when the program waits at a prompt or stops on a failure.
TEST(GatheredOutput, HoldsEveryPayloadSoFarWhenThePromptAppears)
{
    ScratchDir dir;
    std::mt19937 generator(17);
    const std::string data = random_bytes(40 * 300, generator);
    write_sections(dir, "A", "OUT", data, 40);
    dir.make_dir("away");
    std::filesystem::rename(dir.at("A.031"), dir.at("away/A.031"));
    std::string at_prompt;
    RunOptions options;
    options.prompt = "Enter the section[ .031 ]";
    // The output is written under a temporary name until it is whole.
    options.at_prompt = [&] {
        for (const std::string& name : dir.names()) {
            if (name.starts_with(".plivanto-")) at_prompt = dir.read(name);
        }
    };
    options.input = "away/A.031\n";
    const RunResult result = run_plivanto(dir, {"A.001"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(at_prompt, data.substr(0, 30 * 300));
    EXPECT_EQ(dir.read("OUT"), data);
}

TEST(GatheredOutput, AFullDiskInTheMiddleOfABatchLeavesNothing)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    ScratchDir dir;
    std::mt19937 generator(18);
    // More than one batch, in a report shorter than the smallest limit
    // (which holds for standard output too).
    const std::string data = random_bytes(500 * 3000, generator);
    write_sections(dir, "A", "OUT", data, 500);
    for (const long long limit : {20000LL, (1LL << 20) + 7}) {
        RunOptions options;
        options.file_size_limit = limit;
        const RunResult result = run_plivanto(dir, {"A.001"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.ends_with(" ...\n\nError writing file : OUT\n")) << limit;
        EXPECT_EQ(result.out.find("Done"), std::string::npos);
        EXPECT_FALSE(dir.exists("OUT")) << limit;
        EXPECT_EQ(dir.names().size(), 500u) << "only the sections";
    }
}

}  // namespace
