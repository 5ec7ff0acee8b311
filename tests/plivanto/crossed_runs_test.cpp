// Two rebuilds of one output that cross where the race between them is
// narrowest: a second run starts, and is left waiting at its prompt, just
// as the first has made its temporary file. Whatever each says, the file
// left under the name is the rebuild of the run that said "Done.".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "plivanto/plivanto.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

const SystemCalls real = platform_calls();

std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The second run, a plivanto of its own, its standard input a pipe that is
// answered once the first run is over.
struct SecondRun {
    std::string directory;
    std::string out_path;
    pid_t child = -1;
    int answer = -1;  // the pipe's end that writes standard input
    bool exited = false;
    int status = 0;

    void start(const std::vector<std::string>& args)
    {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) return;
        std::vector<std::string> words{PLIVANTO_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        child = ::fork();
        if (child == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || ::dup2(ends[0], 0) < 0 || ::dup2(out, 1) < 0 || ::chdir(directory.c_str()) != 0) ::_exit(120);
            ::close(ends[1]);
            ::execv(argv[0], argv.data());
            ::_exit(124);
        }
        ::close(ends[0]);
        answer = ends[1];
        // Until it waits at its prompt, or has ended (bounded).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (child > 0 && std::chrono::steady_clock::now() < give_up) {
            if (slurp(out_path).find("Enter the section") != std::string::npos) return;
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Types `line` at its prompt and waits for its end.
    void finish(const std::string& line)
    {
        if (answer >= 0) {
            // A run that has ended reads nothing: the write fails, no signal.
            const auto previous = std::signal(SIGPIPE, SIG_IGN);
            (void)!::write(answer, line.data(), line.size());
            (void)std::signal(SIGPIPE, previous);
            ::close(answer);
        }
        if (!exited && child > 0 && ::waitpid(child, &status, 0) == child) exited = true;
    }
};

SecondRun* second = nullptr;
bool started = false;

// The first run's open: once it has made its temporary, the second run starts.
int open_then_start_second(const char* path, int flags, mode_t mode)
{
    const int fd = real.open(path, flags, mode);
    if (fd >= 0 && !started && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0 &&
        std::strncmp(path, ".plivanto-", 10) == 0) {
        started = true;
        second->start({"b/X.001"});
    }
    return fd;
}

TEST(CrossedRebuilds, TheOutputIsTheRebuildOfTheRunThatSaysDone)
{
    std::mt19937 generator(47);
    const std::string first_data = random_bytes(60000, generator);
    const std::string second_data = random_bytes(50000, generator);
    ScratchDir dir;
    ScratchDir capture;
    dir.make_dir("a");
    dir.make_dir("b");
    dir.make_dir("away");
    write_checked_sections(dir, "a/X", "OUT", first_data, 6);
    write_checked_sections(dir, "b/X", "OUT", second_data, 5);
    // The second run asks for its third section, and waits.
    std::filesystem::rename(dir.at("b/X.003"), dir.at("away/X.003"));

    SecondRun run{dir.path(), capture.at("out")};
    second = &run;
    started = false;
    const InProcessRun first = run_in_process(dir, plivanto_main, {"plivanto", "a/X.001"}, [](const std::function<int()>& body) {
        ScopedCalls calls;
        calls->open = open_then_start_second;
        return body();
    });
    run.finish("away/X.003\n");
    second = nullptr;
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.exited);
    const std::string second_out = slurp(run.out_path);
    const bool first_done = first.status == 0 && first.out.ends_with("\nDone.\n");
    const bool second_done = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && second_out.ends_with("\nDone.\n");

    const std::string left = dir.exists("OUT") ? dir.read("OUT") : "<none>";
    if (first_done) {
        EXPECT_TRUE(second_done || left == first_data) << second_out;
    }
    if (second_done) {
        EXPECT_TRUE(first_done || left == second_data) << first.out;
    }
    // The first holds the output from before its temporary was made: the
    // second is refused at once.
    EXPECT_TRUE(first_done) << first.out;
    EXPECT_TRUE(second_out.ends_with("\nError writing file : OUT\n")) << second_out;
    EXPECT_TRUE(left == first_data);
    for (const std::string& name : dir.names()) EXPECT_FALSE(name.starts_with(".plivanto-")) << name;
}

}  // namespace
