// What a person at a terminal sees: the progress meter on standard error
// beside the report on standard output, both on one pseudo-terminal.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"
#include "support/terminal_runner.h"

namespace {

using namespace fixtures;

// Runs plivanto in `dir` on a pseudo-terminal, typing `answer` once
// `prompt` shows; returns all the terminal showed.
std::string plivanto_at_terminal(const ScratchDir& dir, const std::vector<std::string>& args,
                                 const std::string& prompt = "", const std::string& answer = "")
{
    return at_terminal(PLIVANTO_BINARY, args, dir.path(), {prompt, answer}).shown;
}

// A meter's line as drawn: "12.0 MiB of ...", or, of a run whose length
// is not known, "12.0 MiB so far ...".
bool is_meter_line(const std::string& text)
{
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0 &&
           (text.find(" of ") != std::string::npos || text.find(" so far") != std::string::npos);
}

// The terminal's text without the meter: its lines and the erasing before
// each.
std::string without_meter(const std::string& shown)
{
    const std::string erase = "\r\x1b[K";
    std::string text;
    for (size_t k = 0; k < shown.size();) {
        if (shown.compare(k, erase.size(), erase) != 0) {
            text += shown[k++];
            continue;
        }
        k += erase.size();
        const size_t end = shown.find_first_of("\r\n", k);
        const std::string rest = shown.substr(k, end == std::string::npos ? std::string::npos : end - k);
        if (is_meter_line(rest)) k += rest.size();
    }
    std::string plain;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
        plain += text[k];
    }
    return plain;
}

// The meter's lines as drawn, in order.
std::vector<std::string> meter_frames(const std::string& shown)
{
    const std::string erase = "\r\x1b[K";
    std::vector<std::string> frames;
    for (size_t at = shown.find(erase); at != std::string::npos; at = shown.find(erase, at + 1)) {
        const size_t from = at + erase.size();
        const size_t end = shown.find_first_of("\r\n", from);
        const std::string rest = shown.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (is_meter_line(rest)) frames.push_back(rest);
    }
    return frames;
}

// Its parts, between the double spaces.
std::vector<std::string> parts_of(const std::string& frame)
{
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t gap = frame.find("  ", from);
        parts.push_back(frame.substr(from, gap == std::string::npos ? std::string::npos : gap - from));
        if (gap == std::string::npos) return parts;
        from = gap + 2;
    }
}

bool is_number(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// An amount as the meter shows it: "0 B", "12.5 MiB".
bool is_amount(const std::string& text)
{
    const size_t space = text.find(' ');
    if (space == std::string::npos) return false;
    const std::string number = text.substr(0, space);
    const size_t point = number.find('.');
    const bool figure = point == std::string::npos
                            ? is_number(number)
                            : is_number(number.substr(0, point)) && number.size() == point + 2 && is_number(number.substr(point + 1));
    const std::string unit = text.substr(space + 1);
    return figure && (unit == "B" || unit == "KiB" || unit == "MiB" || unit == "GiB" || unit == "TiB");
}

// Every frame reads "done of total  percent", then, once measured, the
// rate and the time left (none at a rate of nothing); the first, drawn at
// the start, has no rate yet.
void expect_frames(const std::string& shown, const std::string& total)
{
    const std::vector<std::string> frames = meter_frames(shown);
    ASSERT_FALSE(frames.empty()) << shown;
    EXPECT_EQ(frames.front(), "0 B of " + total + "  0%");
    for (const std::string& drawn : frames) {
        const std::vector<std::string> parts = parts_of(drawn);
        const std::string of = " of " + total;
        const std::string& done = parts[0];
        bool well_formed = parts.size() >= 2 && parts.size() <= 4 && done.ends_with(of) &&
                           is_amount(done.substr(0, done.size() - of.size())) && parts[1].ends_with("%") &&
                           is_number(parts[1].substr(0, parts[1].size() - 1));
        if (well_formed && parts.size() >= 3) {
            const std::string& rate = parts[2];
            well_formed = rate.ends_with("/s") && is_amount(rate.substr(0, rate.size() - 2));
        }
        if (well_formed && parts.size() == 4) {
            const std::string& left = parts[3];
            well_formed = left.ends_with(" left") && left.find(':') != std::string::npos;
        }
        EXPECT_TRUE(well_formed) << drawn;
    }
}

TEST(Terminal, ALongRunShowsAMeterThatLeavesTheReportWhole)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    write_large_set(dir, 3);
    const std::string shown = plivanto_at_terminal(dir, {"L.001"});
    expect_frames(shown, "120.0 MiB");
    std::string report = opening("L.BIN", "3");
    for (int n = 1; n <= 3; ++n) report += processing("L.00" + std::to_string(n));
    EXPECT_EQ(without_meter(shown), report + closing(120LL << 20));
    // The meter is gone before the size report.
    EXPECT_LT(shown.rfind("\x1b[K"), shown.rfind("Output file size"));
}

TEST(Terminal, ALongRawJoinShowsTheMeterToo)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "R.00" + std::to_string(n);
        dir.write(name, "");
        std::filesystem::resize_file(dir.at(name), 40LL << 20);
    }
    const std::string shown = plivanto_at_terminal(dir, {"--raw", "R.001"});
    expect_frames(shown, "120.0 MiB");
    std::string report = opening("R", "3");
    for (int n = 1; n <= 3; ++n) report += processing("R.00" + std::to_string(n));
    EXPECT_EQ(without_meter(shown), report + closing(120LL << 20));
}

// A total as the meter shows it, of more than a MiB.
std::string mebibytes(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// --check draws the meter while it reads, over the sections under their
// own names and the recovery sections (and steps aside while the repair
// works out what it would rebuild): its report, in both forms, is the one
// a pipe gets.
TEST(Terminal, ALongCheckShowsTheMeterToo)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    struct Case {
        std::string title;
        std::vector<std::string> args;
        std::string base;  // the set's files, all of them read
    };
    const std::vector<Case> cases = {
        {"without check values", {"--check", "L.001"}, "L."},
        {"with recovery sections", {"--check", "BIG.001"}, "BIG."},
        {"as rows", {"--check-tsv", "BIG.001"}, "BIG."},
        {"a section to repair", {"--check", "BIG.001"}, "BIG."},
        {"with -u", {"--check", "-u", "BIG.001"}, "BIG."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir dir;
        write_large_set(dir, 3);
        dir.write("BIG.BIN", "");
        std::filesystem::resize_file(dir.at("BIG.BIN"), uint64_t{100} << 20);
        const bool uuencoded = c.args[1] == "-u";
        std::vector<std::string> cut_args{"-r", "1", "BIG.BIN", "40m"};
        if (uuencoded) cut_args = {"-u", "BIG.BIN", "40m"};
        ASSERT_EQ(run_krovet(dir, cut_args).status, 0);
        std::filesystem::remove(dir.at("BIG.BIN"));
        if (c.title == "a section to repair") std::filesystem::remove(dir.at("BIG.002"));
        uint64_t total = 0;
        for (const std::string& name : dir.names()) {
            if (name.starts_with(c.base)) total += std::filesystem::file_size(dir.at(name));
        }
        const std::string shown = plivanto_at_terminal(dir, c.args);
        expect_frames(shown, mebibytes(total));
        EXPECT_EQ(without_meter(shown), run_plivanto(dir, c.args).out);
    }
}

TEST(Terminal, TheMeterMakesWayForThePrompt)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    write_large_set(dir, 3);
    dir.make_dir("away");
    std::filesystem::rename(dir.at("L.002"), dir.at("away/L.002"));
    const std::string prompt = "Enter the section[ .002 ] (w/ full path) : ";
    const std::string shown = plivanto_at_terminal(dir, {"L.001"}, prompt, "away/L.002\n");
    // The meter counts the sections found beside the first, the missing
    // one aside, and still shows.
    EXPECT_NE(shown.find(" of 80.0 MiB  "), std::string::npos) << shown;
    // Nothing of the meter stands between the prompt and the answer.
    const size_t asked = shown.find(prompt);
    ASSERT_NE(asked, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(asked + prompt.size(), 12), "away/L.002\r\n");
    EXPECT_EQ(without_meter(shown).substr(0, 40), opening("L.BIN", "3").substr(0, 40));
}

// The meter's total is taken only of the sections the directory holds: a
// header's count of two thousand million sections, or an entry numbered
// near it, does not hold up the run.
TEST(Terminal, AHugeSectionCountAsksForTheFirstMissingSectionAtOnce)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    dir.write("A.001", section("OUT", 1, 2147483647, "abc"));
    dir.make_dir("A.2147483000");
    const std::string prompt = "Enter the section[ .002 ] (w/ full path) : ";
    const std::string shown = plivanto_at_terminal(dir, {"A.001"}, prompt, "\n");
    EXPECT_NE(shown.find(prompt), std::string::npos) << shown;
    EXPECT_NE(shown.find("Error reading file : . Program terminated."), std::string::npos) << shown;
}

TEST(Terminal, AShortRunShowsNoMeter)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    write_sections(dir, "A", "OUT", "abcdef", 2);
    const std::string shown = plivanto_at_terminal(dir, {"A.001"});
    EXPECT_EQ(shown.find("\x1b"), std::string::npos);
}

// A file of 100 MiB, sparse, to cut.
void write_large_file(const ScratchDir& dir, const std::string& name)
{
    dir.write(name, "");
    std::filesystem::resize_file(dir.at(name), uint64_t{100} << 20);
}

// krovet draws the meter too when it has more than 64 MiB to write, in the
// bytes its sections carry: with -u, the uuencoded text (62 characters
// for every 45 bytes); with -r, the recovery sections' shards too (two of
// 40 MiB), so that it ends with the last of them, whether a row pass
// codes them beside the copy or, with -u, each group's written sections
// are read back. The report beside it is the one a pipe gets.
TEST(Terminal, ALargeCutShowsAMeterThatLeavesTheReportWhole)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    struct Case {
        std::vector<std::string> args;
        std::string total;
    };
    const std::vector<Case> cases = {
        {{"BIG.BIN", "40m"}, "100.0 MiB"},
        {{"-u", "BIG.BIN", "40m"}, "137.8 MiB"},
        {{"-r", "2", "BIG.BIN", "40m"}, "180.0 MiB"},
        {{"-u", "-r", "2", "BIG.BIN", "40m"}, "217.7 MiB"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ScratchDir piped;
        write_large_file(dir, "BIG.BIN");
        write_large_file(piped, "BIG.BIN");
        const std::string shown = at_terminal(KROVET_BINARY, c.args, dir.path()).shown;
        expect_frames(shown, c.total);
        const RunResult reference = run_krovet(piped, c.args);
        ASSERT_EQ(reference.status, 0) << reference.out;
        EXPECT_EQ(without_meter(shown), reference.out);
        // The meter is gone before the closing report.
        EXPECT_LT(shown.rfind("\x1b[K"), shown.rfind("Sections written"));
        EXPECT_EQ(dir.names(), piped.names());
    }
}

// A meter's amount as a number of MiB: "80.0 MiB", "1.2 GiB".
double mebibytes_in(const std::string& amount)
{
    const double figure = std::stod(amount.substr(0, amount.find(' ')));
    const std::string unit = amount.substr(amount.find(' ') + 1);
    return unit == "GiB" ? figure * 1024 : unit == "MiB" ? figure : unit == "KiB" ? figure / 1024 : figure / 1048576;
}

// krovet cutting standard input, whose length it learns only at its end,
// shows the bytes read so far and the rate, no share of a total, once it
// has read more than 64 MiB (the input waits after 80 MiB until it
// shows); with -r, the cut that follows the reading counts the recovery
// sections too. The report beside it is the one a pipe gets.
TEST(Terminal, ACutOfStandardInputShowsTheBytesReadSoFar)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    struct Case {
        std::vector<std::string> args;
        std::string total;  // of the cut after the reading, with -r
    };
    const std::vector<Case> cases = {
        {{"--name", "S.BIN", "-", "40m"}, ""},
        {{"-r", "2", "--name", "S.BIN", "-", "40m"}, "180.0 MiB"},
    };
    std::string input(size_t{100} << 20, '\0');
    for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<char>(k % 251);
    for (const Case& c : cases) {
        ScratchDir dir;
        ScratchDir piped;
        TerminalOptions options;
        options.piped_input = input;
        options.held_after = size_t{80} << 20;
        options.resume_once = " so far";
        const std::string shown = at_terminal(KROVET_BINARY, c.args, dir.path(), options).shown;
        std::vector<std::string> read;
        std::vector<std::string> cut;
        for (const std::string& frame : meter_frames(shown)) (frame.find(" so far") != std::string::npos ? read : cut).push_back(frame);
        ASSERT_FALSE(read.empty()) << shown;
        double last = 64;
        for (const std::string& frame : read) {
            const std::vector<std::string> parts = parts_of(frame);
            const std::string done = parts[0].substr(0, parts[0].size() - std::string(" so far").size());
            ASSERT_TRUE(parts[0].ends_with(" so far") && is_amount(done)) << frame;
            const double figure = mebibytes_in(done);
            EXPECT_GT(figure, last) << frame;  // more than 64 MiB, never less than before
            EXPECT_LE(figure, 100.0) << frame;
            last = figure - 0.1;
            ASSERT_LE(parts.size(), 2U) << frame;
            if (parts.size() == 2) {
                EXPECT_TRUE(parts[1].ends_with("/s") && is_amount(parts[1].substr(0, parts[1].size() - 2))) << frame;
            }
        }
        if (c.total.empty()) {
            EXPECT_TRUE(cut.empty()) << shown;
        } else {
            ASSERT_FALSE(cut.empty()) << shown;
            EXPECT_EQ(cut.front(), "0 B of " + c.total + "  0%");
            // The reading's meter is gone before the cut's.
            EXPECT_LT(shown.rfind(read.back()), shown.find(cut.front()));
        }
        RunOptions pipe;
        pipe.input = input;
        pipe.input_from_pipe = true;
        const RunResult reference = run_krovet(piped, c.args, pipe);
        ASSERT_EQ(reference.status, 0) << reference.out;
        EXPECT_EQ(without_meter(shown), reference.out);
        EXPECT_LT(shown.rfind("\x1b[K"), shown.rfind("Sections written"));
        EXPECT_EQ(dir.names(), piped.names());
        for (const std::string& name : dir.names()) EXPECT_TRUE(dir.read(name) == piped.read(name)) << name;
    }
}

// Standard error on a pipe, the report on the terminal: no meter, on the
// pipe or on the terminal. Under wine too, where a pipe is no console.
TEST(Terminal, NoMeterWhenStandardErrorIsAPipe)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string report_end;
    };
    const std::vector<Case> cases = {
        {PLIVANTO_BINARY, {"L.001"}, "Output file size : 125829120"},
        {PLIVANTO_BINARY, {"--check", "L.001"}, "All 3 sections present"},
        {KROVET_BINARY, {"BIG.BIN", "40m"}, "Sections written : 3"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_large_set(dir, 3);
        write_large_file(dir, "BIG.BIN");
        TerminalOptions options;
        options.error_to_pipe = true;
        const TerminalRun run = at_terminal(c.program, c.args, dir.path(), options);
        EXPECT_NE(run.shown.find(c.report_end), std::string::npos) << run.shown;
        EXPECT_EQ(run.shown.find(" MiB  0%"), std::string::npos) << run.shown;
        EXPECT_EQ(run.piped, "");
    }
}

}  // namespace

namespace {

// A repair computes its rows under a meter of its own, in the data of the
// group it goes through (three shards of 40 MiB here), after the copy's;
// the report beside it is the one a pipe gets.
TEST(Terminal, TheRepairComputesUnderAMeter)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    ScratchDir piped;
    for (const ScratchDir* where : {&dir, &piped}) {
        write_large_file(*where, "BIG.BIN");
        ASSERT_EQ(run_krovet(*where, {"-r", "1", "BIG.BIN", "40m"}).status, 0);
        std::filesystem::remove(where->at("BIG.BIN"));
        std::filesystem::remove(where->at("BIG.002"));
    }
    const std::string shown = plivanto_at_terminal(dir, {"BIG.001"});
    std::vector<std::string> computing;
    for (const std::string& frame : meter_frames(shown)) {
        if (frame.find(" of 120.0 MiB") != std::string::npos) computing.push_back(frame);
    }
    ASSERT_FALSE(computing.empty()) << shown;
    EXPECT_EQ(computing.front(), "0 B of 120.0 MiB  0%");
    const RunResult reference = run_plivanto(piped, {"BIG.001"});
    ASSERT_EQ(reference.status, 0) << reference.out;
    EXPECT_EQ(without_meter(shown), reference.out);
    EXPECT_TRUE(dir.read("BIG.BIN") == piped.read("BIG.BIN"));
}

}  // namespace
