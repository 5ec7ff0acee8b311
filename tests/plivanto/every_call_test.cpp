// Fails every system call of a small run once, in turn, and checks that no
// run ever ends as a success with a wrong file: each either succeeds with
// exactly the right bytes, or ends with a message, status 1 and nothing
// claimed done.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fake_calls.h"
#include "support/in_process.h"
#include "krovet/krovet.h"
#include "plivanto/plivanto.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title

// The wrappers below call through this copy and not through the table in use, which would lead
// back to themselves. Being at namespace scope, it is also within reach of lambdas that capture
// nothing.
const SystemCalls real = platform_calls();
// The copies may read on a second thread.
std::atomic<long> calls_made = 0;
// The number of the call to fail, counted from 1. Zero fails none, since the counter is raised
// before it is compared.
std::atomic<long> fail_at = 0;

// Counts one call and says whether it is the one to fail. The increment and the value compared are
// one atomic step, so two threads never get the same number and just one call of a run fails;
// those after it go through again.
bool fails()
{
    return ++calls_made == fail_at;
}

// Returns the value a call reports failure with, after setting errno to EIO as a real call would.
template <typename T>
T failed(T value)
{
    errno = EIO;
    return value;
}

// Builds a table whose replaced entries each ask fails() once, before anything else. A call chosen
// to fail is not made at all, so it has no effect on the disk; close and closedir are the
// exceptions.
SystemCalls counting_calls()
{
    SystemCalls c = real;  // a call added to the table later is at least made
    c.identify = [](int fd, FileId& id) { return fails() ? failed(false) : real.identify(fd, id); };
    c.identify_path = [](const char* p, FileId& id) { return fails() ? failed(false) : real.identify_path(p, id); };
    c.open = [](const char* p, int f, mode_t m) { return fails() ? failed(-1) : real.open(p, f, m); };
    // A close that reports failure still closes. Otherwise every run that fails here would leave a
    // descriptor open in the test process, along with any flock held through it, and later runs
    // would feel it.
    c.close = [](int fd) {
        if (fails()) {
            real.close(fd);
            return failed(-1);
        }
        return real.close(fd);
    };
    c.read = [](int fd, void* b, size_t n) { return fails() ? failed<ssize_t>(-1) : real.read(fd, b, n); };
    c.pread = [](int fd, void* b, size_t n, off_t o) { return fails() ? failed<ssize_t>(-1) : real.pread(fd, b, n, o); };
    c.write = [](int fd, const void* b, size_t n) { return fails() ? failed<ssize_t>(-1) : real.write(fd, b, n); };
    c.pwrite = [](int fd, const void* b, size_t n, off_t o) {
        return fails() ? failed<ssize_t>(-1) : real.pwrite(fd, b, n, o);
    };
    c.seek = [](int fd, off_t o, int w) { return fails() ? failed<off_t>(-1) : real.seek(fd, o, w); };
    c.stat_fd = [](int fd, struct stat* s) { return fails() ? failed(-1) : real.stat_fd(fd, s); };
    c.stat_link = [](const char* p, struct stat* s) { return fails() ? failed(-1) : real.stat_link(p, s); };
    c.stat_path = [](const char* p, struct stat* s) { return fails() ? failed(-1) : real.stat_path(p, s); };
    c.truncate = [](int fd, off_t n) { return fails() ? failed(-1) : real.truncate(fd, n); };
    c.copy_file_range = [](int in, int out, size_t n) {
        return fails() ? failed<ssize_t>(-1) : real.copy_file_range(in, out, n);
    };
    c.make_pipe = [](int ends[2]) { return fails() ? failed(-1) : real.make_pipe(ends); };
    c.splice = [](int in, int out, size_t n) { return fails() ? failed<ssize_t>(-1) : real.splice(in, out, n); };
    c.reserve = [](int fd, off_t o, off_t n) { return fails() ? failed(-1) : real.reserve(fd, o, n); };
    // False is an ordinary answer here and not an error, so errno stays as it is. The call still
    // takes a number, so one of the runs gets this answer.
    c.shares_blocks = [](int fd) { return fails() ? false : real.shares_blocks(fd); };
    c.unlink = [](const char* p) { return fails() ? failed(-1) : real.unlink(p); };
    c.rename = [](const char* a, const char* b) { return fails() ? failed(-1) : real.rename(a, b); };
    c.flock = [](int fd, int op) { return fails() ? failed(-1) : real.flock(fd, op); };
    c.opendir = [](const char* p) { return fails() ? failed<DIR*>(nullptr) : real.opendir(p); };
    // readdir returns null at the end of a directory too; the errno set by failed() is what tells
    // an error from the end.
    c.readdir = [](DIR* d) { return fails() ? failed<dirent*>(nullptr) : real.readdir(d); };
    // The directory stream is released even when failure is reported, for the same reason as in
    // close.
    c.closedir = [](DIR* d) {
        if (fails()) {
            real.closedir(d);
            return failed(-1);
        }
        return real.closedir(d);
    };
    return c;
}

using Outcome = InProcessRun;

// The counting table is in place just while the program runs. Preparing the directory and reading
// the results back happen outside it, so they neither use up numbers nor fail.
Outcome run_in(const ScratchDir& dir, int (*program)(int, char**), const std::vector<std::string>& args)
{
    return run_in_process(dir, program, args, [](const std::function<int()>& run) {
        ScopedCalls calls;
        *calls.operator->() = counting_calls();
        return run();
    });
}

// One command to run again and again, each time in a new directory filled by `prepare`. The
// plivanto jobs name the files they must produce; the krovet jobs name sections that must not
// remain after a failure, and the files of their clean run serve as the reference.
struct Job {
    const char* title;
    int (*program)(int, char**);
    std::vector<std::string> args;
    std::function<void(const ScratchDir&)> prepare;
    std::string done;                       // how the report of a success ends
    std::vector<fixtures::File> outputs;    // what a success leaves
    std::vector<std::string> gone_on_failure;  // what a failure must not leave
};

// Both strings stand above jobs(), which copies them into its cases, so they are constructed
// first. The text uudecodes to "abc" in a file called dec.bin.
const std::string data = all_byte_values(3) + "tail";
const std::string text = "begin 644 dec.bin\n#86)C\n`\nend\n";

// Standard input becomes a pipe that holds `bytes` and then ends.
void feed_standard_input(const std::string& bytes)
{
    // All bytes are written before anyone reads, so they must fit in the pipe's buffer or the
    // write would block for good. Closing the write end is what gives the reader an end of input.
    // The pipe can be read only once, so `prepare` makes a new one for each run, and dup2 drops
    // whatever the previous run left unread.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(ends[1]), 0);
    ASSERT_EQ(::dup2(ends[0], 0), 0);
    ASSERT_EQ(::close(ends[0]), 0);
}

std::vector<Job> jobs()
{
    return {
        {"plivanto", plivanto_main, {"plivanto", "A.001"},
         [](const ScratchDir& dir) { fixtures::write_sections(dir, "A", "OUT", data, 3); }, "\nDone.\n",
         {{"OUT", data}}, {}},
        // Enough sections with check values that they are read ahead.
        {"plivanto, read ahead", plivanto_main, {"plivanto", "C.001"},
         [](const ScratchDir& dir) { fixtures::write_checked_sections(dir, "C", "OUT", data, 30); }, "\nDone.\n",
         {{"OUT", data}}, {}},
        {"plivanto -u", plivanto_main, {"plivanto", "-u", "B.001"},
         [](const ScratchDir& dir) { fixtures::write_sections(dir, "B", "B.UUE", text, 2); },
         "\nDone UUdecoding \"dec.bin\".\n", {{"B.UUE", text}, {"dec.bin", "abc"}}, {}},
        {"plivanto --raw", plivanto_main, {"plivanto", "--raw", "P.001"},
         [](const ScratchDir& dir) {
             // The pieces start at 0, 300 and 600; substr cuts the last one short at the end of
             // the data.
             for (int n = 1; n <= 3; ++n) dir.write("P.00" + std::to_string(n), data.substr(300 * (n - 1), 300));
         },
         "\nDone.\n", {{"P", data}}, {}},
        {"krovet", krovet_main, {"krovet", "IN.BIN", "300"},
         [](const ScratchDir& dir) { dir.write("IN.BIN", data); }, "\nDone.\n", {},
         {"IN.001", "IN.002", "IN.003"}},
        {"krovet -u", krovet_main, {"krovet", "-u", "IN.BIN", "500"},
         [](const ScratchDir& dir) { dir.write("IN.BIN", data); }, "\nDone.\n", {},
         {"IN.001", "IN.002", "IN.003"}},
        {"krovet --align -r 1", krovet_main, {"krovet", "--align", "-r", "1", "IN.BIN", "8192"},
         [](const ScratchDir& dir) { dir.write("IN.BIN", data); }, "\nDone.\n", {}, {"IN.001", "IN.R01"}},
        // Sections of 130 hold 81 bytes while there are nine: a tenth cuts
        // them again.
        {"krovet --name IN.BIN -", krovet_main, {"krovet", "--name", "IN.BIN", "-", "130"},
         [](const ScratchDir&) { feed_standard_input(data); }, "\nDone.\n", {}, {"IN.001", "IN.010"}},
        {"krovet -r 1 --name IN.BIN -", krovet_main, {"krovet", "-r", "1", "--name", "IN.BIN", "-", "400"},
         [](const ScratchDir&) { feed_standard_input(data); }, "\nDone.\n", {}, {"IN.001", "IN.R01"}},
    };
}

class EveryCall : public testing::TestWithParam<Job> {
protected:
    // With standard input at /dev/null, a run that asks for a section at the console meets the end
    // of input at once instead of waiting for someone to type. The second freopen, after the
    // suite, drops the pipe left by the last job that fed one.
    static void SetUpTestSuite() { ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr); }
    static void TearDownTestSuite() { ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr); }
};

// A clean run first counts the calls and records every file left behind. Then the job runs once
// for each number up to that count, with that call failing. Where copies read on a second thread
// the order of calls may differ between runs, so k means the k-th call made, not one fixed place
// in the code.
TEST_P(EveryCall, FailedOnceNeverEndsAsASuccessWithAWrongFile)
{
    const Job& job = GetParam();
    long total = 0;
    // What a run that meets no failure leaves: every file and its bytes.
    std::map<std::string, std::string> left;
    {
        ScratchDir dir;
        job.prepare(dir);
        fail_at = 0;
        calls_made = 0;
        const Outcome clean = run_in(dir, job.program, job.args);
        ASSERT_EQ(clean.status, 0) << clean.out;
        total = calls_made;
        for (const std::string& name : dir.names()) left[name] = dir.read(name);
        for (const auto& file : job.outputs) EXPECT_EQ(left[file.name], file.bytes) << file.name;
    }
    // Were the counting table not in use, the total would be 0 and the loop below would pass
    // without testing anything.
    ASSERT_GT(total, 10);
    for (long k = 1; k <= total; ++k) {
        ScratchDir dir;
        job.prepare(dir);
        fail_at = k;
        calls_made = 0;
        const Outcome outcome = run_in(dir, job.program, job.args);
        if (outcome.status == 0) {
            // A failure the run got past changed nothing it wrote.
            EXPECT_TRUE(outcome.out.ends_with(job.done)) << "call " << k << ": " << outcome.out;
            std::map<std::string, std::string> found;
            for (const std::string& name : dir.names()) found[name] = dir.read(name);
            // Comparing whole maps also catches a file too many, such as a temporary left behind
            // by a run that reports success.
            EXPECT_EQ(found, left) << "call " << k;
        } else {
            EXPECT_EQ(outcome.status, 1) << "call " << k << ": " << outcome.out;
            EXPECT_FALSE(outcome.out.ends_with(job.done)) << "call " << k << ": " << outcome.out;
            for (const auto& name : job.gone_on_failure) EXPECT_FALSE(dir.exists(name)) << "call " << k << ": " << name;
            // A failed cut has to clear away its temporaries as well, whatever stands before
            // ".krovet-" in their names.
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                EXPECT_EQ(entry.path().filename().string().find(".krovet-"), std::string::npos) << "call " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, EveryCall, testing::ValuesIn(jobs()), fixtures::case_name<Job>);

}  // namespace

namespace {

// The files of a directory but the temporaries and locks a failed run may
// leave for the next run to clear.
std::map<std::string, std::string> set_files(const ScratchDir& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.names()) {
        if (!name.starts_with(".plivanto")) files[name] = dir.read(name);
    }
    return files;
}

// Used in failure messages only: sizes stand in for the contents, which are binary.
std::string names_of(const std::map<std::string, std::string>& files)
{
    std::string names = "files:";
    for (const auto& [name, bytes] : files) names += " " + name + " (" + std::to_string(bytes.size()) + ")";
    return names;
}

// --heal failed at any one call heals the set as a clean run does, or
// leaves every file of it as it was.
TEST(EveryCallOfHeal, FailedOnceHealsTheSetOrLeavesItAsItWas)
{
    // The damaged set is made once and written afresh for every run, so each starts from the same
    // bytes.
    std::map<std::string, std::string> harmed;
    {
        ScratchDir cut;
        cut.write("X.BIN", data);
        const RunResult result = run_krovet(cut, {"-r", "2", "X.BIN", "400"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        harmed = set_files(cut);
    }
    harmed.erase("X.BIN");
    // Without this check a missing name would go unnoticed: erase would do nothing, and += would
    // create X.R01 out of the added bytes alone.
    ASSERT_TRUE(harmed.contains("X.002") && harmed.contains("X.R01"));
    harmed.erase("X.002");
    // Its own bytes stay as they were and only the length is wrong, which the report below must
    // call damaged, next to X.002, which is missing.
    harmed["X.R01"] += "more";
    const auto prepare = [&](const ScratchDir& dir) {
        for (const auto& [name, bytes] : harmed) dir.write(name, bytes);
    };
    const std::vector<std::string> args = {"plivanto", "--heal", "X.001"};

    long total = 0;
    std::map<std::string, std::string> healed;
    {
        ScratchDir dir;
        prepare(dir);
        fail_at = 0;
        calls_made = 0;
        const Outcome clean = run_in(dir, plivanto_main, args);
        ASSERT_EQ(clean.status, 0) << clean.out;
        // The exact text makes sure that both repairs take place in the clean run, so the calls of
        // each are among those counted and failed later.
        ASSERT_EQ(clean.out, "Healed section : X.002 (missing)\nHealed section : X.R01 (damaged)\nDone.\n");
        total = calls_made;
        healed = set_files(dir);
    }
    ASSERT_GT(total, 10);
    for (long k = 1; k <= total; ++k) {
        ScratchDir dir;
        prepare(dir);
        fail_at = k;
        calls_made = 0;
        const Outcome outcome = run_in(dir, plivanto_main, args);
        const std::map<std::string, std::string> found = set_files(dir);
        if (outcome.status == 0) {
            EXPECT_TRUE(outcome.out.ends_with("Done.\n")) << "call " << k << ": " << outcome.out;
            EXPECT_TRUE(found == healed) << "call " << k << ": " << outcome.out << names_of(found);
        } else {
            EXPECT_EQ(outcome.status, 1) << "call " << k << ": " << outcome.out;
            // Nothing may be reported as healed by a run that fails, even if the failure comes
            // after the first of the two files was rebuilt.
            EXPECT_EQ(outcome.out.find("Healed section"), std::string::npos) << "call " << k << ": " << outcome.out;
            // The set must be entirely as it was: X.002 back in place while X.R01 is still damaged
            // would fail here.
            EXPECT_TRUE(found == harmed) << "call " << k << ": " << outcome.out << names_of(found);
        }
    }
}

}  // namespace
