// Section sets as an attacker or an unlucky download leaves them: links,
// FIFOs and devices where files should be, a closed console, an output
// another run is writing, a cut interrupted midway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <zlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
using fixtures::PrintTo;  // a case prints as its title
namespace fs = std::filesystem;

const std::string abc_text = "begin 644 abc.txt\n#86)C\n`\nend\n";

// A set whose output is OUT, or with `decode` one whose decoded file is
// abc.txt; returns the arguments that rebuild it.
std::vector<std::string> write_set(const ScratchDir& dir, bool decode)
{
    if (decode) {
        write_sections(dir, "B", "B.UUE", abc_text, 2);
        return {"-u", "B.001"};
    }
    write_sections(dir, "A", "OUT", "abcdef", 2);
    return {"A.001"};
}

// ---- what is read: only regular files ----

struct SpecialInput {
    const char* title;
    std::string special;  // the name that is not a regular file
    std::vector<std::string> args;
    std::string out;
    std::string input = {};
    std::string missing = {};  // a section taken away, so that it is asked for
};

class SpecialSection : public testing::TestWithParam<SpecialInput> {};

TEST_P(SpecialSection, IsRefusedAtOnceWithoutWaiting)
{
    SKIP_UNDER_WINE("FIFOs and links to devices are Linux's");
    const SpecialInput& c = GetParam();
    for (const bool fifo : {true, false}) {
        ScratchDir dir;
        write_sections(dir, "A", "OUT", "abcdef", 3);
        dir.make_dir("sub");
        fs::remove(dir.at(c.special));
        if (!c.missing.empty()) fs::remove(dir.at(c.missing));
        if (fifo) {
            ASSERT_EQ(::mkfifo(dir.at(c.special).c_str(), 0644), 0);
        } else {
            fs::create_symlink("/dev/zero", dir.at(c.special));
        }
        const RunResult result = run_plivanto(dir, c.args, typing(c.input));
        EXPECT_EQ(result.out, c.out) << (fifo ? "a FIFO" : "a link to /dev/zero");
        EXPECT_EQ(result.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialSection,
    testing::Values(
        SpecialInput{"the first section", "A.001", {"A.001"}, "\nError reading file : A.001\n"},
        SpecialInput{"a built section name", "A.002", {"A.001"},
                     opening("OUT", "3") + processing("A.001") + "\nError reading file : A.002\n"},
        SpecialInput{"a typed path", "sub/p2", {"A.001"},
                     opening("OUT", "3") + processing("A.001") + "\nError reading file : A.002\n"
                     "Enter the section[ .002 ] (w/ full path) : \nError reading file : sub/p2\n",
                     "sub/p2\n", "A.002"}),
    case_name<SpecialInput>);

TEST(LinkedSection, ALinkToARegularSectionIsReadAsUsual)
{
    SKIP_UNDER_WINE("symbolic links are Linux's");
    ScratchDir source;
    ScratchDir dir;
    write_sections(source, "A", "OUT", "abcdef", 2);
    fs::create_symlink(source.at("A.001"), dir.at("A.001"));
    fs::create_symlink(source.at("A.002"), dir.at("A.002"));
    const RunResult result = run_plivanto(dir, {"A.001"});
    EXPECT_EQ(result.out, opening("OUT", "2") + processing("A.001") + processing("A.002") + closing(6));
    EXPECT_EQ(dir.read("OUT"), "abcdef");
}

// ---- what is written: never through a link, never into a special file ----

struct OutputCase {
    const char* title;
    bool decode;
};

class SpecialOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(SpecialOutput, IsRefusedAndLeftAsItWas)
{
    SKIP_UNDER_WINE("symbolic links and FIFOs in the current directory are Linux's");
    const bool decode = GetParam().decode;
    const std::string name = decode ? "abc.txt" : "OUT";
    ScratchDir outside;
    outside.write("victim", "precious");
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> kinds = {
        {"a link to a file", [&](const std::string& at) { fs::create_symlink(outside.at("victim"), at); }},
        {"a dangling link", [&](const std::string& at) { fs::create_symlink(outside.at("nothing"), at); }},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& [kind, make] : kinds) {
        ScratchDir dir;
        const std::vector<std::string> args = write_set(dir, decode);
        make(dir.at(name));
        const RunResult result = run_plivanto(dir, args);
        EXPECT_TRUE(result.out.ends_with("\nError writing file : " + name + "\n")) << kind << ": " << result.out;
        EXPECT_EQ(result.status, 1) << kind;
        EXPECT_EQ(outside.read("victim"), "precious") << kind;
        EXPECT_FALSE(outside.exists("nothing")) << kind;
        const auto status = fs::symlink_status(dir.at(name)).type();
        EXPECT_EQ(status, kind == "a FIFO" ? fs::file_type::fifo : fs::file_type::symlink) << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpecialOutput,
                         testing::Values(OutputCase{"the rebuilt file", false}, OutputCase{"the decoded file", true}),
                         case_name<OutputCase>);

TEST(BusyOutput, AnOutputAnotherRunIsWritingIsLeftAlone)
{
    SKIP_UNDER_WINE("the lock held here is a Linux flock, which Windows programs do not see");
    for (const bool decode : {false, true}) {
        ScratchDir dir;
        const std::string name = decode ? "abc.txt" : "OUT";
        const std::vector<std::string> args = write_set(dir, decode);
        dir.write(name, "being written");
        // The lock a first run holds while it writes.
        const int held = ::open(dir.at(name).c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const RunResult result = run_plivanto(dir, args);
        ::close(held);
        EXPECT_TRUE(result.out.ends_with("\nError writing file : " + name + "\n")) << result.out;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(dir.read(name), "being written");
    }
}

// The temporary name a run writes `output` under: one for each output.
std::string temporary_for(const std::string& output)
{
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx",
                  ::crc32(0, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(output.size())));
    return std::string(".plivanto-") + crc;
}

// Another run writing the output, which is not there yet, holds its
// temporary file: this run leaves both alone. What a killed run left under
// that name, held by nobody, is cleared by the next run.
TEST(BusyOutput, AnOutputNotYetWrittenWholeIsLeftToItsRun)
{
    SKIP_UNDER_WINE("the lock held here is a Linux flock, which Windows programs do not see");
    for (const bool decode : {false, true}) {
        ScratchDir dir;
        const std::string name = decode ? "abc.txt" : "OUT";
        const std::vector<std::string> args = write_set(dir, decode);
        const std::string temporary = temporary_for(name);
        dir.write(temporary, "being written");
        const int held = ::open(dir.at(temporary).c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        RunResult result = run_plivanto(dir, args);
        ::close(held);
        EXPECT_TRUE(result.out.ends_with("\nError writing file : " + name + "\n")) << result.out;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(dir.read(temporary), "being written");
        EXPECT_FALSE(dir.exists(name));

        // Its run was killed: the lock went with it.
        result = run_plivanto(dir, args);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_FALSE(dir.exists(temporary));
        EXPECT_EQ(dir.read(name), decode ? "abc" : "abcdef");
    }
}

// An output replaces what stood under its name with a new file of its own
// mode, so an older file's setuid bit never passes to untrusted contents.
TEST(ReplacedOutput, GetsAModeOfItsOwnNeverAnOlderFilesSetuidBit)
{
    SKIP_UNDER_WINE("file modes are Linux's");
    for (const bool decode : {false, true}) {
        ScratchDir dir;
        const std::string name = decode ? "abc.txt" : "OUT";
        const std::vector<std::string> args = write_set(dir, decode);
        dir.write(name, "an older program");
        ASSERT_EQ(::chmod(dir.at(name).c_str(), 04755), 0);
        const RunResult result = run_plivanto(dir, args);
        EXPECT_EQ(result.status, 0) << result.out;
        struct stat info {};
        ASSERT_EQ(::stat(dir.at(name).c_str(), &info), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << name;
    }
}

TEST(UnlistableDirectory, AnExistingOutputIsRefused)
{
    SKIP_UNDER_WINE("running as another user is Linux's");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    dir.make_dir("parts");
    write_sections(dir, "parts/A", "OUT", "abcdef", 2);
    dir.write("OUT", "keep me");
    fs::permissions(dir.at("OUT"), fs::perms::all);
    // Sections can be opened by name, but the directory cannot be listed.
    fs::permissions(dir.at("parts"), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    RunOptions options;
    options.as_nobody = true;
    RunResult result = run_plivanto(dir, {"parts/A.001"}, options);
    EXPECT_EQ(result.out, opening("OUT", "2") + "\nError writing file : OUT\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.read("OUT"), "keep me");
    // Without an existing output there is nothing to lose.
    fs::remove(dir.at("OUT"));
    result = run_plivanto(dir, {"parts/A.001"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(dir.read("OUT"), "abcdef");
}

// ---- a closed console ----

TEST(ClosedOutput, NoFileTakesTheConsolesPlace)
{
    SKIP_UNDER_WINE("a closed descriptor 1 is a POSIX matter; wine gives the program a console of its own");
    for (const bool decode : {false, true}) {
        ScratchDir dir;
        const std::vector<std::string> args = write_set(dir, decode);
        RunOptions options;
        options.close_output = true;
        const RunResult result = run_plivanto(dir, args, options);
        EXPECT_EQ(result.status, 0) << result.err;
        if (decode) {
            EXPECT_EQ(dir.read("B.UUE"), abc_text);
            EXPECT_EQ(dir.read("abc.txt"), "abc");
        } else {
            EXPECT_EQ(dir.read("OUT"), "abcdef");
        }
    }
}

// ---- krovet: a cut that does not finish leaves nothing behind ----

TEST(InterruptedCut, LeavesNoSection)
{
    SKIP_UNDER_WINE("POSIX signals sent to wine do not reach the program as SIGINT");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        ScratchDir dir;
        dir.write("BIG.BIN", std::string(8 << 20, 'q'));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, 1) < 0) ::_exit(121);
            ::execl(KROVET_BINARY, KROVET_BINARY, "BIG.BIN", "600", static_cast<char*>(nullptr));
            ::_exit(124);
        }
        // Wait for the cut to be under way: a few sections on the disk.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dir.names().size() < 20 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        if (signal == SIGKILL) {
            // Nothing can clear up after a kill: the next run in the
            // directory does, and names no section of the cut.
            EXPECT_GT(dir.names().size(), 1u);
            dir.write("SMALL.BIN", "small");
            ASSERT_EQ(run_krovet(dir, {"SMALL.BIN", "1k"}).status, 0);
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"BIG.BIN", "SMALL.001", "SMALL.BIN"}));
            continue;
        }
        EXPECT_EQ(dir.names(), std::vector<std::string>{"BIG.BIN"}) << "signal " << signal;
    }
}

TEST(InterruptedCut, ARunThatFailsKeepsTheOlderSetWhole)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    ScratchDir dir;
    dir.write("IN.BIN", std::string(5000, 'n'));
    ASSERT_EQ(run_krovet(dir, {"IN.BIN", "2000"}).status, 0);
    const std::string older = dir.read("IN.001");
    dir.write("IN.BIN", std::string(5000, 'm'));
    RunOptions options;
    options.file_size_limit = 1500;
    const RunResult result = run_krovet(dir, {"IN.BIN", "2000"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.read("IN.001"), older);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"IN.001", "IN.002", "IN.003", "IN.BIN"}));
}

// A directory under one section's name is found before any section of the
// older set is replaced.
TEST(InterruptedCut, ASectionNameNoRenameCanTakeKeepsTheOlderSetWhole)
{
    ScratchDir dir;
    dir.write("IN.BIN", std::string(5000, 'n'));
    ASSERT_EQ(run_krovet(dir, {"IN.BIN", "2000"}).status, 0);
    const std::string older = dir.read("IN.001");
    fs::remove(dir.at("IN.002"));
    dir.make_dir("IN.002/kept");
    dir.write("IN.BIN", std::string(5000, 'm'));
    const RunResult result = run_krovet(dir, {"IN.BIN", "2000"});
    EXPECT_TRUE(result.out.ends_with("\nError writing file : IN.002\n")) << result.out;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.read("IN.001"), older);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"IN.001", "IN.002", "IN.003", "IN.BIN"}));
}

// A link to a directory is replaced like any older section: the rename
// takes the link, not what it names.
TEST(InterruptedCut, ALinkToADirectoryUnderASectionNameIsReplaced)
{
    SKIP_UNDER_WINE("symbolic links are Linux's here");
    ScratchDir dir;
    dir.make_dir("elsewhere");
    fs::create_directory_symlink("elsewhere", dir.at("IN.002"));
    dir.write("IN.BIN", std::string(5000, 'm'));
    const RunResult result = run_krovet(dir, {"IN.BIN", "2000"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.at("IN.002"))));
    EXPECT_TRUE(fs::is_empty(dir.at("elsewhere")));
}

}  // namespace
