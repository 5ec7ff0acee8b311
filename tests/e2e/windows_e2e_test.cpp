// What differs on Windows, checked on the Windows programs under wine: a
// directory given as a section, drive-letter paths, no CR LF added to files
// or to the console, the console itself. (Sizes past 4 GiB: the combine
// test of a sparse section over 4 GiB runs under wine too.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"
#include "support/terminal_runner.h"

namespace {

using namespace fixtures;

#define ONLY_UNDER_WINE()                                                       \
    do {                                                                        \
        if (!under_wine()) GTEST_SKIP() << "only for the Windows programs under wine"; \
    } while (false)

std::string section_file(const std::string& base, int n)
{
    const std::string digits = std::to_string(n);
    return base + "." + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

size_t count_of(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// A path as Windows sees this Linux one: drive Z: is wine's root.
std::string windows_path(const std::string& path)
{
    std::string converted = "Z:" + path;
    for (char& c : converted) c = c == '/' ? '\\' : c;
    return converted;
}

TEST(Windows, ADirectoryGivenAsASectionCannotBeOpenedAndIsAskedFor)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    write_sections(dir, "A", "OUT", "abcdef", 2);
    std::filesystem::rename(dir.at("A.002"), dir.at("moved.002"));
    dir.make_dir("A.002");
    const RunResult result = run_plivanto(dir, {"A.001"}, typing("moved.002\n"));
    EXPECT_EQ(result.out, opening("OUT", "2") + processing("A.001") +
                              "\nError reading file : A.002\nEnter the section[ .002 ] (w/ full path) : " +
                              processing("moved.002") + closing(6));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("OUT"), "abcdef");
    dir.make_dir("D.001");
    EXPECT_EQ(run_plivanto(dir, {"D.001"}).out, "\nError reading file : D.001\n");
}

TEST(Windows, DriveLetterPathsFindTheSectionsBesideTheFirst)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    dir.make_dir("PARTS");
    write_sections(dir, "PARTS/A", "C:\\DOS\\OUT.BIN", "abcdef", 3);
    const std::string first = windows_path(dir.at("PARTS/A.001"));
    const RunResult result = run_plivanto(dir, {first});
    const std::string base = first.substr(0, first.size() - 4);
    EXPECT_EQ(result.out, opening("OUT.BIN", "3") + processing(base + ".001") + processing(base + ".002") +
                              processing(base + ".003") + closing(6));
    EXPECT_EQ(dir.read("OUT.BIN"), "abcdef");
    // krovet takes a drive-letter path too, and names the sections after its file.
    const RunResult cut = run_krovet(dir, {windows_path(dir.at("OUT.BIN")), "100"});
    EXPECT_EQ(cut.status, 0) << cut.out;
    EXPECT_TRUE(dir.exists("OUT.001"));
}

// Names differ only in case here: "a.120" is the section "A.120", and the
// directory's listing must say so too.
TEST(Windows, SectionNamesAreFoundWhateverTheirCase)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    for (int n = 1; n <= 120; ++n) {
        if (n != 5) dir.write(section_file("A", n), section("OUT", n, 120, "x"));
    }
    const RunResult result = run_plivanto(dir, {"--check-tsv", "a.001"});
    EXPECT_NE(result.out.find("\n5\t\t\tmissing\t\n6\ta.006\t1\tunverified\t\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n120\ta.120\t1\tunverified\t\n"), std::string::npos) << result.out;
}

TEST(Windows, NoCrLfIsAddedToFilesOrToTheConsole)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    const std::string text = "line one\nline two\n\n" + all_byte_values(2);
    dir.write("T.TXT", text);
    RunResult result = run_krovet(dir, {"T.TXT", "200"});
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    // Every section holds one CR LF: its header's.
    for (const char* name : {"T.001", "T.002"}) EXPECT_EQ(count_of(dir.read(name), "\r\n"), 1U) << name;
    std::filesystem::rename(dir.at("T.TXT"), dir.at("ORIGINAL"));
    result = run_plivanto(dir, {"T.001"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
    EXPECT_EQ(dir.read("T.TXT"), text);
    result = run_krovet(dir, {"-u", "ORIGINAL", "1k"});
    ASSERT_EQ(result.status, 0) << result.out;
    const std::string encoded = dir.read("ORIGINAL.001");
    EXPECT_EQ(encoded.find("\r\nbegin 644 ORIGINAL\n"), encoded.find("\r\n"));
    EXPECT_EQ(count_of(encoded, "\r"), 1U) << "the text's lines end in LF alone";
}

// wine makes a terminal that a program runs on its console, and draws the
// console there: escape codes the program wrote pass through once the
// console takes them, and every update of the screen hides the cursor
// while it draws.
const std::string console_update = "\x1b[?25l";

TEST(Windows, TheMeterShowsOnAConsole)
{
    ONLY_UNDER_WINE();
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string first_frame;
        std::string report_end;
    };
    const std::vector<Case> cases = {
        {PLIVANTO_BINARY, {"L.001"}, "0 B of 120.0 MiB  0%", "Output file size : 125829120"},
        {KROVET_BINARY, {"BIG.BIN", "40m"}, "0 B of 100.0 MiB  0%", "Sections written : 3"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_large_set(dir, 3);
        dir.write("BIG.BIN", "");
        std::filesystem::resize_file(dir.at("BIG.BIN"), uint64_t{100} << 20);
        const std::string shown = at_terminal(c.program, c.args, dir.path()).shown;
        // The first frame, after the escape code that erases the line: the
        // console took the codes, and no rate is told at the start.
        EXPECT_NE(shown.find("\x1b[K" + c.first_frame), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.report_end), std::string::npos) << shown;
    }
}

// The C runtime wrote the console a character at a time: 2,000 sections
// took seconds to report. Buffered, the console is updated about once a
// line, however the report was written.
TEST(Windows, TheReportReachesTheConsoleInWholeLines)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    const int sections = 2000;
    write_sections(dir, "A", "OUT", std::string(sections, 'x'), sections);
    const std::string shown = at_terminal(PLIVANTO_BINARY, {"A.001"}, dir.path()).shown;
    ASSERT_NE(shown.find("Output file size : 2000"), std::string::npos) << shown.substr(0, 2000);
    EXPECT_EQ(dir.read("OUT"), std::string(sections, 'x'));
    const size_t lines = count_of(shown, "\n");
    EXPECT_GE(lines, size_t{sections});
    EXPECT_LE(count_of(shown, console_update), lines + 10);
}

// What was printed before the prompt shows with it, though standard
// output is buffered: the answer is typed only once the prompt is seen.
TEST(Windows, TheReportAndThePromptShowBeforeTheAnswerOnAConsole)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    write_sections(dir, "A", "OUT", "abcdef", 3);
    dir.make_dir("away");
    std::filesystem::rename(dir.at("A.002"), dir.at("away/A.002"));
    const std::string prompt = "(w/ full path) :";
    const TerminalRun run = at_terminal(PLIVANTO_BINARY, {"A.001"}, dir.path(), {prompt, "away\\A.002\r"});
    const size_t asked = run.shown.find(prompt);
    ASSERT_NE(asked, std::string::npos) << run.shown;
    EXPECT_LT(run.shown.find("Processing A.001 ..."), asked) << run.shown;
    EXPECT_NE(run.shown.find("Processing away\\A.002 ...", asked), std::string::npos) << run.shown;
    EXPECT_EQ(dir.read("OUT"), "abcdef");
}

}  // namespace
