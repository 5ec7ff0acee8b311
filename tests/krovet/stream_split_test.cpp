// The cut of standard input, in this process, standard input read through
// the system-call table: in pieces of any length it gives the sections a
// file gives; a read that fails at any point leaves nothing but what stood
// under the names before; the names' digits bound the sections.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shared/failure.h"
#include "krovet/krovet.h"
#include "krovet/stream_split.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using fixtures::PrintTo;  // a case prints as its title

const SystemCalls real = platform_calls();

// What standard input holds: read in pieces of at most `piece` bytes, and
// failing once `fail_at` bytes have been read.
struct FakeInput {
    std::string bytes;
    size_t at = 0;
    size_t piece = SIZE_MAX;
    size_t fail_at = SIZE_MAX;
};
FakeInput input;

ssize_t read_input(int fd, void* buffer, size_t size)
{
    if (fd != 0) return real.read(fd, buffer, size);
    if (input.at >= input.fail_at) {
        errno = EIO;
        return -1;
    }
    const size_t n = std::min({size, input.piece, input.bytes.size() - input.at, input.fail_at - input.at});
    std::memcpy(buffer, input.bytes.data() + input.at, n);
    input.at += n;
    return static_cast<ssize_t>(n);
}

InProcessRun cut_input(const ScratchDir& dir, const std::vector<std::string>& args, const FakeInput& given)
{
    input = given;
    return run_in_process(dir, krovet_main, args, [](const std::function<int()>& run) {
        ScopedCalls calls;
        calls->read = read_input;
        return run();
    });
}

std::map<std::string, std::string> files_in(const ScratchDir& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.names()) files[name] = dir.read(name);
    return files;
}

struct PieceCase {
    const char* title;
    std::vector<std::string> options;
    size_t bytes;
    const char* size;
};

class StreamPieces : public testing::TestWithParam<PieceCase> {};

// A pipe gives what it holds, never a whole block: pieces of 1 and 7
// bytes, and of 5000, across every section and block boundary.
TEST_P(StreamPieces, GiveTheSectionsOfAFileOfThatName)
{
    const PieceCase& c = GetParam();
    std::mt19937 generator(static_cast<unsigned>(c.bytes));
    const std::string data = fixtures::random_bytes(c.bytes, generator);
    ScratchDir from_file;
    from_file.write("P.BIN", data);
    std::vector<std::string> args{"krovet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"P.BIN", c.size});
    ASSERT_EQ(run_in_process(from_file, krovet_main, args).status, 0);
    ::unlink(from_file.at("P.BIN").c_str());

    for (const size_t piece : {size_t{1}, size_t{7}, size_t{5000}}) {
        ScratchDir from_input;
        args = {"krovet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--name", "P.BIN", "-", c.size});
        FakeInput given;
        given.bytes = data;
        given.piece = piece;
        const InProcessRun run = cut_input(from_input, args, given);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(files_in(from_input) == files_in(from_file)) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamPieces,
                         testing::Values(PieceCase{"unaligned, cut again twice", {}, 6000, "100"},
                                         PieceCase{"aligned", {"--align"}, 150000, "8192"},
                                         PieceCase{"uuencoded", {"-u"}, 3000, "200"},
                                         PieceCase{"with recovery sections", {"-r", "2"}, 20000, "400"}),
                         fixtures::case_name<PieceCase>);

struct ReadFailure {
    const char* title;
    std::vector<std::string> options;
    const char* size;
    size_t fail_at;  // bytes read before the read that fails
};

class StreamReadFailure : public testing::TestWithParam<ReadFailure> {};

// Sections of 100 for R.BIN hold 52 bytes while there are fewer than ten:
// 600 bytes make twelve, the nine first cut again for the tenth.
TEST_P(StreamReadFailure, LeavesOnlyTheOlderSet)
{
    const ReadFailure& f = GetParam();
    ScratchDir dir;
    std::vector<std::string> args{"krovet"};
    args.insert(args.end(), f.options.begin(), f.options.end());
    args.insert(args.end(), {"--name", "R.BIN", "-", f.size});
    FakeInput older;
    older.bytes = std::string(300, 'o');
    ASSERT_EQ(cut_input(dir, args, older).status, 0);
    const std::map<std::string, std::string> before = files_in(dir);

    FakeInput failing;
    failing.bytes = std::string(600, 'n');
    failing.piece = 10;
    failing.fail_at = f.fail_at;
    const InProcessRun run = cut_input(dir, args, failing);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("\nError reading file : standard input\n")) << run.out;
    EXPECT_TRUE(files_in(dir) == before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamReadFailure,
                         testing::Values(ReadFailure{"at once", {}, "100", 0},
                                         ReadFailure{"in the third section", {}, "100", 120},
                                         ReadFailure{"when a tenth section is due", {}, "100", 9 * 52},
                                         ReadFailure{"after the nine are cut again", {}, "100", 550},
                                         ReadFailure{"aligned", {"--align"}, "8192", 300},
                                         ReadFailure{"uuencoded", {"-u"}, "100", 200},
                                         ReadFailure{"while read ahead for recovery sections", {"-r", "1"}, "400", 400}),
                         fixtures::case_name<ReadFailure>);

// The extension's digits carry 2147483647 sections; a bound of ten shows
// what lies beyond: the eleventh is refused, the tenth still written.
TEST(StreamSectionLimit, OneSectionTooManyFailsTheCutAndLeavesNothing)
{
    SplitJob job;
    job.input = "L.BIN";
    job.standard_input = true;
    job.header_name = "L.BIN";
    job.base = "L";
    job.section_size = 60;  // 12 bytes a section while there are nine, then 11 and 10
    for (const size_t bytes : {size_t{109}, size_t{110}}) {
        ScratchDir dir;
        input = FakeInput{};
        input.bytes = std::string(bytes, 'l');
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        std::string message;
        testing::internal::CaptureStdout();
        {
            ScopedCalls calls;
            calls->read = read_input;
            try {
                split_stream(job, 10);
            } catch (const Failure& failure) {
                message = failure.message;
            }
        }
        (void)testing::internal::GetCapturedStdout();
        ASSERT_EQ(::chdir(cwd), 0);
        if (bytes == 109) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(dir.names().size(), 10u);
        } else {
            EXPECT_EQ(message, "\nToo many sections (more than 10): choose a larger size.\n");
            EXPECT_EQ(dir.names(), std::vector<std::string>{});
        }
    }
}

}  // namespace
