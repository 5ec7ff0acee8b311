// End-to-end: "krovet --name NAME - SIZE" cuts standard input, a pipe, into
// the very sections a file called NAME holding the same bytes is cut into,
// and plivanto rebuilds the bytes from them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
using fixtures::PrintTo;  // a case prints as its title

// Unsigned and 64 bits wide, for the byte counts of the cases from 1 MiB up; there a 48-byte
// header leaves mib - 48 of payload in a section.
constexpr uint64_t mib = uint64_t{1} << 20;

// Counts the data sections of a set by leaving out names with ".R" in them, such as T.R01.
// Anything else in the directory counts as data, so it has to run before the rebuilt S.BIN is
// written beside the sections.
int data_sections_in(const std::map<std::string, std::string>& files)
{
    return static_cast<int>(std::count_if(files.begin(), files.end(), [](const auto& file) {
        return file.first.find(".R") == std::string::npos;
    }));
}

// Run options that feed `bytes` to the program through a pipe, whose length cannot be asked for in
// advance, so the cut cannot know how many sections it will need. StreamCut turns input_from_pipe
// off again for the cases that read a file.
RunOptions piped(const std::string& bytes)
{
    RunOptions options;
    options.input = bytes;
    options.input_from_pipe = true;
    return options;
}

// The report from its rule on: the sections written and "Done.".
std::string report_end(const std::string& out)
{
    // The rule that opens the list of sections is followed by a single newline, the closing one by
    // a blank line, so this finds the closing one. Lines a stream adds earlier, such as "cutting
    // again" or "Reading standard input ...", are dropped. Without a match the whole output is
    // kept, and a failed comparison shows it.
    const size_t at = out.rfind(rule + "\n\n");
    return at == std::string::npos ? out : out.substr(at);
}

// One input and one way to cut it. The test runs it twice, from a file and from standard input, so
// `options` holds just the switches both runs share; the test itself adds the name, the "-" and
// the size.
struct StreamTrip {
    const char* title;
    size_t bytes;
    // Text as typed on the command line, so that suffixes such as "1m" go through the program's
    // own parsing.
    std::string size;
    std::vector<std::string> options;
    int data_sections;  // 0: as many as the file's cut has
    bool from_pipe = true;  // else standard input is a file
};

// The cut from a real file serves as the expected result, so a case needs no section contents of
// its own, just the inputs and, where it is known, the number of data sections.
class StreamCut : public testing::TestWithParam<StreamTrip> {};

// S.BIN's headers are 48 bytes while both numbers have one digit, a byte
// more for each digit either gains: sections of 100 hold 52 bytes, 51 and
// 50 once there are ten, 50, 49 and 48 once there are a hundred.
TEST_P(StreamCut, WritesTheSectionsOfAFileOfThatNameAndRebuildsExactly)
{
    const StreamTrip& t = GetParam();
    // Seeded from the length, so a failing case gets the same bytes on the next run while cases of
    // different lengths get different data.
    std::mt19937 generator(static_cast<unsigned>(t.bytes) + 3);
    const std::string data = random_bytes(t.bytes, generator);
    // The rebuild needs -u as well when the set was cut with it, so this is looked up once here
    // and used for plivanto's arguments below.
    const bool uuencode = std::find(t.options.begin(), t.options.end(), "-u") != t.options.end();

    // The two cuts go into directories of their own: both write S.001 and onward, and in a shared
    // one the second would land on the first.
    ScratchDir from_file;
    from_file.write("S.BIN", data);
    std::vector<std::string> args = t.options;
    args.insert(args.end(), {"S.BIN", t.size});
    const RunResult file_cut = run_krovet(from_file, args);
    ASSERT_EQ(file_cut.status, 0) << file_cut.out;
    // With the input gone the directory holds nothing but the set, as the stream's directory does,
    // and the two can be compared whole.
    std::filesystem::remove(from_file.at("S.BIN"));

    ScratchDir from_input;
    args = t.options;
    args.insert(args.end(), {"--name", "S.BIN", "-", t.size});
    RunOptions input = piped(data);
    // piped() asks for a pipe; this lets the case choose a file instead, where the same sections
    // must come out.
    input.input_from_pipe = t.from_pipe;
    const RunResult stream_cut = run_krovet(from_input, args, input);
    ASSERT_EQ(stream_cut.status, 0) << stream_cut.out;
    // The opening lines of the two reports differ because the stream's names standard input, so
    // they are checked here and the comparison below takes the tails alone.
    EXPECT_TRUE(stream_cut.out.starts_with("Input file name : S.BIN (standard input)\n")) << stream_cut.out;
    EXPECT_EQ(report_end(stream_cut.out), report_end(file_cut.out));

    const std::map<std::string, std::string> sections = files_in(from_input);
    // Compares names and contents at once, so an extra, absent or differing file fails.
    // EXPECT_TRUE keeps the binary contents out of the failure message.
    EXPECT_TRUE(sections == files_in(from_file)) << "the sets differ";
    if (t.data_sections > 0) {
        EXPECT_EQ(data_sections_in(sections), t.data_sections);
    }

    // Rebuilds from the stream's own set, in a directory that has never held S.BIN, so the file
    // read back below can come from nowhere but the sections.
    const RunResult rebuilt = run_plivanto(from_input, uuencode ? std::vector<std::string>{"-u", "S.001"}
                                                                : std::vector<std::string>{"S.001"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_TRUE(from_input.read("S.BIN") == data);
}

// Lengths sit on both sides of the points where a header grows. For the hundredth: 9*51 + 90*50 =
// 4959 bytes fill 99 sections, and one more makes 4960. Cut with three-digit totals, the first
// nine hold 50 each and the next ninety 49, 4860 together; the 100 bytes left need three sections
// of 48 at most, hence 102 and not 100. Aligned sections of 8192 carry 4096 bytes whatever the
// digits, so there a tenth or hundredth changes no count before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCut,
    testing::Values(
        StreamTrip{"empty", 0, "100", {}, 1}, StreamTrip{"one byte", 1, "100", {}, 1},
        StreamTrip{"exactly one section", 52, "100", {}, 1}, StreamTrip{"one byte more", 53, "100", {}, 2},
        StreamTrip{"nine full sections", 9 * 52, "100", {}, 9},
        StreamTrip{"a tenth cuts the nine again", 9 * 52 + 1, "100", {}, 10},
        StreamTrip{"ninety-nine full sections", 9 * 51 + 90 * 50, "100", {}, 99},
        StreamTrip{"a hundredth cuts them again", 9 * 51 + 90 * 50 + 1, "100", {}, 102},
        StreamTrip{"over a thousand sections", 20000, "70", {}, 0},
        StreamTrip{"aligned, empty", 0, "8192", {"--align"}, 1},
        StreamTrip{"aligned, one byte", 1, "8192", {"--align"}, 1},
        StreamTrip{"aligned, exactly one block", 4096, "8192", {"--align"}, 1},
        StreamTrip{"aligned, one byte more", 4097, "8192", {"--align"}, 2},
        StreamTrip{"aligned, a tenth moves nothing", 9 * 4096 + 1, "8192", {"--align"}, 10},
        StreamTrip{"aligned, a hundredth moves nothing", 99 * 4096 + 1, "8192", {"--align"}, 100},
        StreamTrip{"aligned by default from 1 MiB", 3 * mib + 5, "1m", {}, 4},
        StreamTrip{"1 MiB unaligned, cut again in the kernel", 9 * (mib - 48) + 1, "1m", {"--no-align"}, 10},
        StreamTrip{"uuencoded, empty", 0, "100", {"-u"}, 1},
        StreamTrip{"uuencoded, cut again", 1000, "100", {"-u"}, 0},
        StreamTrip{"uuencoded and aligned", 50000, "8192", {"-u", "--align"}, 0},
        StreamTrip{"recovery, empty", 0, "300", {"-r", "1"}, 1},
        StreamTrip{"recovery", 5000, "300", {"-r", "1"}, 0},
        StreamTrip{"recovery by percent", 50000, "300", {"-r", "10%"}, 0},
        StreamTrip{"recovery, aligned", 50000, "8192", {"--align", "-r", "2"}, 0},
        StreamTrip{"recovery, uuencoded", 30000, "500", {"-u", "-r", "3"}, 0},
        StreamTrip{"a file as standard input", 9 * 52 + 1, "100", {}, 10, false},
        StreamTrip{"a file as standard input, aligned", 3 * mib + 5, "1m", {}, 4, false}),
    case_name<StreamTrip>);

// Pins the whole report, including the list of the first nine sections told twice: once before the
// tenth is known of, once when they are cut again.
TEST(StreamCutReport, NamesTheInputAndTheSectionsCutAgain)
{
    // Sections of 60 hold 12 bytes while there are nine, then 11 and 10.
    ScratchDir dir;
    // Nine sections of 12 hold 108 bytes, so the 109th forces a tenth. Cut again, nine of 11 and
    // one of 10 make 99 + 10 = 109, which fills all ten exactly.
    const RunResult result = run_krovet(dir, {"--name", "S.BIN", "-", "60"}, piped(std::string(109, 's')));
    std::string writing;
    for (int n = 1; n <= 9; ++n) writing += "Writing S.00" + std::to_string(n) + " ...\n";
    EXPECT_EQ(result.out, "Input file name : S.BIN (standard input)\nSection size : 60\n\n" + rule + "\n" + writing +
                              "Section 10 needs longer headers: cutting again from S.001 ...\n" + writing +
                              "Writing S.010 ...\n" + rule + "\n\nSections written : 10\nDone.\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.names().size(), 10u);
    // The 26 characters from offset 22 are taken from the file itself, as the test does not
    // predict them. Around them the layout is fixed: 22 + 26 + 2 for the line end make a header of
    // 50, leaving 10 bytes of the 60 for payload.
    EXPECT_EQ(dir.read("S.010"), "KROVET;S.BIN;10;10;50;" + dir.read("S.010").substr(22, 26) + "\r\nssssssssss");
}

// With -r the reading is reported before the first section is written, and the sections are then
// listed once, data before recovery.
TEST(StreamCutReport, WithRecoveryReadsTheInputFirst)
{
    ScratchDir dir;
    const RunResult result = run_krovet(dir, {"-r", "1", "--name", "T.TXT", "-", "300"}, piped("0123456789"));
    EXPECT_EQ(result.out, "Input file name : T.TXT (standard input)\nSection size : 300\n\n" + rule +
                              "\nReading standard input ...\nWriting T.001 ...\nWriting T.R01 ...\n" + rule +
                              "\n\nSections written : 1\nRecovery sections written : 1\nDone.\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"T.001", "T.R01"}));
}

// A command line that must be turned down, with the complete output expected for it; the
// comparison is exact, so a line printed before the message would fail the case.
struct StreamRefusal {
    const char* title;
    std::vector<std::string> args;
    std::string out;
};

class StreamCutRefuses : public testing::TestWithParam<StreamRefusal> {};

// The directory starts with a file under the first section's name, so a run that began writing
// before it refused would show.
TEST_P(StreamCutRefuses, WithAMessageAndStatus1AndNoSections)
{
    const StreamRefusal& r = GetParam();
    ScratchDir dir;
    dir.write("IN.BIN", "a file");
    dir.write("IN.001", "an older file with a section's name");
    const std::vector<std::string> before = dir.names();

    const RunResult result = run_krovet(dir, r.args, piped("some data"));

    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.status, 1);
    // The list of names shows that nothing was added or removed; the contents of IN.001 are
    // checked as well, since an overwritten file would keep its name.
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(dir.read("IN.001"), "an older file with a section's name");
}

// Several cases sit just past a limit: 65 letters and ".bin" make 69 characters against 68 for a
// begin line, and 8000 falls short of 8192. The escape byte in a name must come back as "?", so
// that the message does not send it on to a terminal.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCutRefuses,
    testing::Values(
        StreamRefusal{"standard input without a name",
                      {"-", "100"},
                      "\nStandard input (-) is cut only under a name: krovet --name NAME - <section size>\n"},
        StreamRefusal{"a path for a name", {"--name", "sub/IN.BIN", "-", "100"},
                      "\n--name takes a file name, not a path : sub/IN.BIN\n"},
        StreamRefusal{"no name at all", {"--name", "", "-", "100"}, "\nNot a file name : \n"},
        StreamRefusal{"a name that is no file name", {"--name", "..", "-", "100"}, "\nNot a file name : ..\n"},
        StreamRefusal{"a name with whitespace",
                      {"--name", "IN BIN", "-", "100"},
                      "\nFile name holds whitespace or ';', which a section header cannot carry : IN BIN\n"},
        StreamRefusal{"a name with a control character",
                      {"--name", "IN\x1b.BIN", "-", "100"},
                      "\nFile name holds a control character : IN?.BIN\n"},
        StreamRefusal{"a name too long for a header",
                      {"--name", std::string(240, 'L') + ".BIN", "-", "1k"},
                      "\nFile name too long for a section header : " + std::string(240, 'L') + ".BIN\n"},
        StreamRefusal{"-u of a name too long for a begin line",
                      {"-u", "--name", std::string(65, 'B') + ".bin", "-", "1k"},
                      "\nFile name too long for a begin line (over 68 characters) : " + std::string(65, 'B') +
                          ".bin\n"},
        StreamRefusal{"-u of a name like its own encoding",
                      {"-u", "--name", "IN.UUE", "-", "1k"},
                      "\nCannot uuencode IN.UUE: the rebuilt file would take the decoded file's name.\n"},
        StreamRefusal{"a size that holds only the header",
                      {"--name", "IN.BIN", "-", "40"},
                      "\nSection size 40 is too small for a header and one byte of data.\n"},
        StreamRefusal{"an aligned size too small",
                      {"--align", "--name", "IN.BIN", "-", "8000"},
                      "\nSection size 8000 is too small for aligned sections (8192 at least).\n"},
        StreamRefusal{"a size too small for recovery sections",
                      {"-r", "1", "--name", "IN.BIN", "-", "100"},
                      "\nSection size 100 is too small for recovery sections.\n"}),
    case_name<StreamRefusal>);

// Unix only: names with ':' or '\' are another matter on Windows, and the
// shell and the signals below are POSIX.

TEST(StreamCutInput, ThatIsASectionItWouldReplaceIsRefused)
{
    SKIP_UNDER_WINE("the input is redirected by a POSIX shell");
    ScratchDir dir;
    dir.write("IN.001", "an older file with a section's name");
    // The shell opens IN.001 as standard input, and that is also the name the first section of
    // IN.BIN would take. The program is told just "-", so it has to recognise the file from the
    // open input and not from its arguments.
    const RunResult result =
        run_program("/bin/sh", {"-c", std::string("exec ") + KROVET_BINARY + " --name IN.BIN - 1k < IN.001"}, dir.path());
    EXPECT_TRUE(result.out.ends_with("\nA section would overwrite the input : IN.001\n")) << result.out;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.001"});
    EXPECT_EQ(dir.read("IN.001"), "an older file with a section's name");
}

// The second set has the same name, size and length as the first but other letters, so a single
// section replaced before the failure would make the comparison differ.
TEST(StreamCutInput, AFailedRunKeepsTheOlderSetWhole)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    ScratchDir dir;
    ASSERT_EQ(run_krovet(dir, {"--name", "IN.BIN", "-", "2000"}, piped(std::string(5000, 'n'))).status, 0);
    const std::map<std::string, std::string> older = files_in(dir);
    ASSERT_EQ(older.size(), 3u);
    RunOptions options = piped(std::string(5000, 'm'));
    // Below the section size of 2000, so the very first section cannot be written in full and the
    // error names IN.001.
    options.file_size_limit = 1500;
    const RunResult result = run_krovet(dir, {"--name", "IN.BIN", "-", "2000"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("\nError writing file : IN.001\n")) << result.out;
    // Takes in the whole directory, so it fails on a half-written file left behind as well as on a
    // changed older section.
    EXPECT_TRUE(files_in(dir) == older);
}

// Interrupted while it waits for more input: what it wrote goes, what
// stood under the names stays.
TEST(StreamCutInput, InterruptedWhileWaitingLeavesTheOlderSetAlone)
{
    SKIP_UNDER_WINE("POSIX signals sent to wine do not reach the program as SIGINT");
    // A fresh directory, pipe and child for each signal, so that one round cannot leave files for
    // the next.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ScratchDir dir;
        ASSERT_EQ(run_krovet(dir, {"--name", "IN.BIN", "-", "100"}, piped(std::string(300, 'o'))).status, 0);
        const std::map<std::string, std::string> older = files_in(dir);
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe(ends), 0);
        // Forked by hand because the test must hold the pipe open and signal the child while it
        // runs. The child leaves through _exit on failure, so it never goes on into the test
        // framework; the differing codes tell which step failed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(ends[0], 0) < 0) ::_exit(121);
            ::close(ends[1]);
            ::execl(KROVET_BINARY, KROVET_BINARY, "--name", "IN.BIN", "-", "100", static_cast<char*>(nullptr));
            ::_exit(124);
        }
        ::close(ends[0]);
        // Twenty sections and a bit, then the pipe stays open and silent.
        const std::string part(52 * 20 + 7, 'p');
        // Headers for IN.BIN are a byte longer than for S.BIN. Once there are ten sections, nine
        // hold 50 bytes and the later ones 49, so 1047 bytes fill 21 sections and leave 9 bytes
        // waiting for more input.
        ASSERT_EQ(::write(ends[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The older sections stay in place while the new ones are written, so twenty more names
        // mean that the child has work to undo. The deadline keeps a stuck child from hanging the
        // test; the checks after the signal then decide.
        while (dir.names().size() < older.size() + 20 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        // The write end is closed after this wait and not before: closing it earlier would give
        // the child an end of input, and it could finish the cut instead of being interrupted.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ends[1]);
        // The child must die of the signal itself, not exit with a status of its own, so that a
        // calling shell sees an interrupted program. Together with the next check this asks for
        // both the cleaning up and the death by signal.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(files_in(dir) == older) << "signal " << signal;
    }
}

}  // namespace
