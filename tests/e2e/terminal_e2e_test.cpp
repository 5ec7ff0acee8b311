// What a person at a terminal sees: the progress meter on standard error
// beside the report on standard output, both on one pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

// Runs plivanto in `dir` on a pseudo-terminal, typing `answer` once
// `prompt` shows; returns all the terminal showed.
std::string at_terminal(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& prompt = "",
                        const std::string& answer = "")
{
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        std::vector<std::string> words{PLIVANTO_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(124);
    }
    std::string shown;
    bool answered = prompt.empty();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[4096];
        const ssize_t n = ::read(terminal, bytes, sizeof bytes);
        if (n <= 0) break;
        shown.append(bytes, static_cast<size_t>(n));
        if (!answered && shown.find(prompt) != std::string::npos) {
            EXPECT_EQ(::write(terminal, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
            answered = true;
        }
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);  // still running when the test gave up
        ::waitpid(child, &status, 0);
    }
    ::close(terminal);
    return shown;
}

// The terminal's text without the meter: its lines ("12.0 MiB of ...")
// and the erasing before each.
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
        if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0 && rest.find(" of ") != std::string::npos) {
            k += rest.size();
        }
    }
    std::string plain;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
        plain += text[k];
    }
    return plain;
}

// Sections of 40 MiB, sparse: a long copy that costs no disk.
void write_large_set(const ScratchDir& dir, int count)
{
    const long long payload = 40LL << 20;
    for (int n = 1; n <= count; ++n) {
        const std::string name = "L.00" + std::to_string(n);
        dir.write(name, section("L.BIN", n, count, "x"));
        std::filesystem::resize_file(dir.at(name), std::filesystem::file_size(dir.at(name)) - 1 + payload);
    }
}

TEST(Terminal, ALongRunShowsAMeterThatLeavesTheReportWhole)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    write_large_set(dir, 3);
    const std::string shown = at_terminal(dir, {"L.001"});
    EXPECT_NE(shown.find(" of 120.0 MiB  "), std::string::npos) << shown;
    std::string report = opening("L.BIN", "3");
    for (int n = 1; n <= 3; ++n) report += processing("L.00" + std::to_string(n));
    EXPECT_EQ(without_meter(shown), report + closing(120LL << 20));
    // The meter is gone before the size report.
    EXPECT_LT(shown.rfind("\x1b[K"), shown.rfind("Output file size"));
}

TEST(Terminal, TheMeterMakesWayForThePrompt)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    write_large_set(dir, 3);
    dir.make_dir("away");
    std::filesystem::rename(dir.at("L.002"), dir.at("away/L.002"));
    const std::string prompt = "Enter the section[ .002 ] (w/ full path) : ";
    const std::string shown = at_terminal(dir, {"L.001"}, prompt, "away/L.002\n");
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
    const std::string shown = at_terminal(dir, {"A.001"}, prompt, "\n");
    EXPECT_NE(shown.find(prompt), std::string::npos) << shown;
    EXPECT_NE(shown.find("Error reading file : . Program terminated."), std::string::npos) << shown;
}

TEST(Terminal, AShortRunShowsNoMeter)
{
    SKIP_UNDER_WINE("a pseudo-terminal is Linux's; wine gives the program a console of its own");
    ScratchDir dir;
    write_sections(dir, "A", "OUT", "abcdef", 2);
    const std::string shown = at_terminal(dir, {"A.001"});
    EXPECT_EQ(shown.find("\x1b"), std::string::npos);
}

}  // namespace
