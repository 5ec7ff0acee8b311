// End-to-end through "-u": uuencoded text cut into sections, combined and
// decoded by the built program in a scratch directory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/run_table.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

// What the combining half prints for `count` sections of B.UUE.
std::string combine_report(int count, size_t size)
{
    // The report ends with the line that announces decoding, so a caller appends only what the
    // decoder itself prints. `size` is the length of the whole rebuilt text, not of one section.
    std::string report = opening("B.UUE", std::to_string(count));
    // The two zeros are fixed, so the names come out right only for counts up to 9.
    for (int n = 1; n <= count; ++n) report += processing("B.00" + std::to_string(n));
    return report + closing(static_cast<long long>(size)) + "\nUUdecoding \"B.UUE\"...\n";
}

// '#' is 35, less 32 a length of 3. "86)C" less 32 gives 24, 22, 9, 35, whose 24 bits regroup as
// 97, 98, 99. The grave accent is 96, less 32 is 64, whose low six bits are a length of 0, which
// ends the body.
const std::string abc_body = "#86)C\n`\n";  // "abc"

// One row of the table. The fields after `status` default to empty, so a row names them only when
// it needs them; rows are filled by position, so a new field belongs at the end, with a default.
struct Case {
    const char* title;
    std::string text;         // the uuencoded file, cut into 2 sections
    std::string out_tail;     // stdout after the combining report
    // Only "No begin line" and "No end line" are expected here; "Short file" and the refusals
    // belong in `out_tail`.
    std::string err;
    // 0 when decoded, 3 without a begin line, 5 without an end line, 10 when the input ends inside
    // the body, 1 when the begin line or its name is refused or the file cannot be created.
    int status;
    // Rows of status 5 or 10 may list the decoded file too: what was written before the failure
    // stays.
    std::vector<File> expect = {};
    std::vector<std::string> absent = {};
    // Present before the run, as are `dirs`; run_of adds the two sections to its own copy of them.
    std::vector<File> files = {};
    std::vector<std::string> dirs = {};
};

using fixtures::PrintTo;

// The run of a case: its text cut into B.001 and B.002, rebuilt into B.UUE
// and decoded.
table::Case run_of(const Case& c)
{
    // Combining finishes before decoding starts, so its full report is expected even of a row
    // whose decoding fails.
    table::Case run{c.title, c.files, {"-u", "B.001"}, combine_report(2, c.text.size()) + c.out_tail, c.status,
                    c.expect, c.absent, "", c.dirs, c.err};
    // The rebuilt text must stay as it was, whether decoding succeeds or not.
    run.expect.push_back({"B.UUE", c.text});
    // Takes the place of a ScratchDir for write_sections: it collects the sections in the run's
    // file list instead of writing them to disk. `write` can be const because the vector is held
    // by reference, and so can still grow.
    struct Sections {
        std::vector<File>& files;
        void write(const std::string& name, const std::string& bytes) const { files.push_back({name, bytes}); }
    };
    write_sections(Sections{run.files}, "B", "B.UUE", c.text, 2);
    return run;
}

std::vector<Case> cases()
{
    const std::string done = "\nDone UUdecoding \"abc.txt\".\n";
    // 'M' is 77, less 32 a length of 45. Each '!' is a 1, and four of them, 000001 four times
    // over, regroup as 04 10 41; sixty characters make 15 such groups.
    const std::string line45 = "M" + std::string(60, '!') + "\n";  // 45 bytes of 0x04 0x10 0x41
    std::string bytes45;
    for (int k = 0; k < 15; ++k) bytes45 += "\x04\x10\x41";
    // Some rows rest on arithmetic. An empty line's first character is the line feed, 10, and 10
    // less 32 is -22, whose low six bits are 42. "end" taken as a body line has length 5 ('e' is
    // 101, less 32 is 69, low six bits 5), so the body runs on to the end of the input. "begin 644
    // " is 10 characters, so a name of 68 makes the longest accepted line, 78. In the row on
    // pieces, 61 characters of line45 and 18 dashes fill exactly 79. '_' is 95, less 32 the
    // greatest length, 63.
    return {
        {"a begin line, a body, a zero-length line and end", "begin 644 abc.txt\n" + abc_body + "end\n",
         done, "", 0, {{"abc.txt", "abc"}}},
        {"lines before the begin line are skipped",
         "From: someone\nSubject: file\n\nbeginning\n" "begin 600 abc.txt\n" + abc_body + "end\n",
         done, "", 0, {{"abc.txt", "abc"}}},
        {"lines after the end line are never read", "begin 644 abc.txt\n" + abc_body + "end\ntrailing\x01junk",
         done, "", 0, {{"abc.txt", "abc"}}},
        {"a grave accent or a space ends the body",
         "begin 644 abc.txt\n#86)C\n \nend\n", done, "", 0, {{"abc.txt", "abc"}}},
        {"no begin line", "just some text\nend\n", "", "No begin line\n", 3, {}, {"abc.txt"}},
        {"begin without its space is no begin line", "begin\n" "begin644 abc.txt\n" + abc_body + "end\n", "",
         "No begin line\n", 3, {}, {"abc.txt"}},
        {"an upper-case Begin is no begin line", "Begin 644 abc.txt\n" + abc_body + "end\n", "", "No begin line\n",
         3, {}, {"abc.txt"}},
        {"a begin line without a name", "begin 644\n" + abc_body + "end\n", "", "No begin line\n", 3},
        {"a begin line without a mode", "begin abc.txt\n" + abc_body + "end\n", "", "No begin line\n", 3, {},
         {"abc.txt"}},
        {"the input ends inside the body", "begin 644 abc.txt\n" + line45 + line45, "Short file\n", "", 10,
         {{"abc.txt", bytes45 + bytes45}}},
        {"a body running into the end line is short", "begin 644 abc.txt\n#86)C\nend\n", "Short file\n", "", 10},
        {"no end line after the body", "begin 644 abc.txt\n" + abc_body, "", "No end line\n", 5,
         {{"abc.txt", "abc"}}},
        {"a wrong end line", "begin 644 abc.txt\n" + abc_body + "stop\n", "", "No end line\n", 5,
         {{"abc.txt", "abc"}}},
        {"an end line without its line feed", "begin 644 abc.txt\n" + abc_body + "end", "", "No end line\n", 5,
         {{"abc.txt", "abc"}}},
        {"an end line with trailing blanks", "begin 644 abc.txt\n" + abc_body + "end  \n", "", "No end line\n", 5,
         {{"abc.txt", "abc"}}},
        {"an MS-DOS file with CR LF line ends",
         "begin 644 abc.txt\r\n#86)C\r\n`\r\nend\r\n", done, "", 0, {{"abc.txt", "abc"}}},
        {"lengths of 1 and 2 write part of the last group",
         "begin 644 abc.txt\n!86)C\n\"86)C\n`\nend\n", done, "", 0, {{"abc.txt", "aab"}}},
        {"a long line is read in pieces of 79",
         // the 80th character, a grave accent, starts a piece of its own
         // and ends the body
         "begin 644 abc.txt\n" + line45.substr(0, 61) + std::string(18, '-') + "`\nend\n", done, "", 0,
         {{"abc.txt", bytes45}}},
        {"a begin line of 78 characters names the whole name",
         "begin 644 " + std::string(68, 'n') + "\n`\nend\n", "\nDone UUdecoding \"" + std::string(68, 'n') + "\".\n",
         "", 0, {{std::string(68, 'n'), ""}}},
        {"a begin line of 78 characters and CR LF names the whole name",
         "begin 644 " + std::string(68, 'n') + "\r\n" + abc_body + "end\n",
         "\nDone UUdecoding \"" + std::string(68, 'n') + "\".\n", "", 0, {{std::string(68, 'n'), "abc"}}},
        {"a begin line of 78 characters, a CR and more is refused",
         "begin 644 " + std::string(68, 'n') + "\rX\n" + abc_body + "end\n",
         "\nBegin line too long (over 78 characters) : B.UUE\n", "", 1, {}, {std::string(68, 'n')}},
        // Its name would be cut and its rest read as a body line.
        {"a longer begin line is refused",
         "begin 644 " + std::string(69, 'n') + "\n" + abc_body + "end\n",
         "\nBegin line too long (over 78 characters) : B.UUE\n", "", 1, {}, {std::string(69, 'n')}},
        {"a short line reads as blank-padded",
         "begin 644 abc.txt\n&86)C\n`\nend\n", done, "", 0, {{"abc.txt", std::string("abc\0\0\0", 6)}}},
        {"the longest length on the longest piece",
         "begin 644 abc.txt\n_" + std::string(78, '_') + "\n`\nend\n", done, "", 0},
        {"an empty line inside the body counts as length 42",
         "begin 644 abc.txt\n#86)C\n\n`\nend\n", done, "", 0, {{"abc.txt", "abc" + std::string(42, '\0')}}},
        {"the begin line's path is reduced to its name", "begin 644 ../up/abc.txt\n" + abc_body + "end\n", done,
         "", 0, {{"abc.txt", "abc"}}},
        {"an MS-DOS path is reduced to its name", "begin 644 C:\\TMP\\abc.txt\n" + abc_body + "end\n", done, "",
         0, {{"abc.txt", "abc"}}},
        {"a begin name that is only a directory is refused", "begin 644 dir/\n" + abc_body + "end\n",
         "\nError writing file : dir/\n", "", 1},
        {"a begin name of .. is refused", "begin 644 x/..\n" + abc_body + "end\n", "\nError writing file : x/..\n",
         "", 1},
        {"the decoded file may not be the rebuilt file", "begin 644 B.UUE\n" + abc_body + "end\n",
         "\nError writing file : B.UUE\n", "", 1, {{"B.UUE", "begin 644 B.UUE\n" + abc_body + "end\n"}}},
        {"the decoded file may not be a section", "begin 644 B.002\n" + abc_body + "end\n",
         "\nError writing file : B.002\n", "", 1},
        {"the decoded file cannot be created", "begin 644 taken\n" + abc_body + "end\n",
         "\nError writing file : taken\n", "", 1, {}, {}, {}, {"taken"}},
        {"a begin name with control bytes is refused, shown with '?'",
         "begin 644 \x1b]0;x\x07\x7f.txt\n" + abc_body + "end\n", "\nError writing file : ?]0;x??.txt\n", "", 1, {},
         {"\x1b]0;x\x07\x7f.txt"}},
        {"an existing decoded file is replaced", "begin 644 abc.txt\n" + abc_body + "end\n", done, "", 0,
         {{"abc.txt", "abc"}}, {}, {{"abc.txt", "an older and longer file"}}},
    };
}

class Uudecode : public testing::TestWithParam<Case> {};

TEST_P(Uudecode, ProducesTheExpectedReportStatusAndFiles)
{
    table::run(run_of(GetParam()));
}

// googletest needs a distinct name for each row, so case_name must not give two rows the same one.
INSTANTIATE_TEST_SUITE_P(Cases, Uudecode, testing::ValuesIn(cases()), case_name<Case>);

TEST(UudecodeOption, WithoutAFileNameExitsWithStatus1)
{
    ScratchDir dir;
    const RunResult result = run_plivanto(dir, {"-u"});
    EXPECT_EQ(result.out, "\nNo input file specified. Exit.\n");
    EXPECT_EQ(result.status, 1);
}

// The directory is empty, so the first section cannot be opened. Comparing the whole output shows
// that no "UUdecoding" line follows, and the status is combining's 1, not the 3 of a missing begin
// line.
TEST(UudecodeOption, ACombiningFailureStopsBeforeDecoding)
{
    ScratchDir dir;
    const RunResult result = run_plivanto(dir, {"-u", "B.001"});
    EXPECT_EQ(result.out, "\nError reading file : B.001\n");
    EXPECT_EQ(result.status, 1);
}

TEST(UudecodeOption, DecodesTheFileThatWasCreatedNotALaterName)
{
    ScratchDir dir;
    const std::string text = "begin 644 abc.txt\n" + abc_body + "end\n";
    // The first 10 characters are "begin 644 ", so the begin line itself runs across the two
    // sections and can be read only from the joined file.
    dir.write("B.001", section("B.UUE", 1, 2, text.substr(0, 10)));
    // This header names another file. The name in the first section has to hold, both for the file
    // created and for the one decoded.
    dir.write("B.002", section("OTHER.UUE", 2, 2, text.substr(10)));
    const RunResult result = run_plivanto(dir, {"-u", "B.001"});
    EXPECT_EQ(result.out, combine_report(2, text.size()) + "\nDone UUdecoding \"abc.txt\".\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("abc.txt"), "abc");
    EXPECT_FALSE(dir.exists("OTHER.UUE"));
}

// ---- interoperability with encoders this project did not write ----

// Encodes `data` with an outside encoder run in `dir`, as file name "out.bin".
std::string encode_with(const std::string& encoder, const ScratchDir& dir, const std::string& data)
{
    dir.write("plain.bin", data);
    RunResult result;
    if (encoder == "uuencode") {
        result = run_program("/usr/bin/uuencode", {"plain.bin", "out.bin"}, dir.path());
    } else {
        // A Python literal, pasted into the script below. With True, zeros are written as grave
        // accents, otherwise as blanks, and the script's closing zero-length line follows suit, so
        // both customs are decoded.
        const std::string backtick = encoder == "python-backtick" ? "True" : "False";
        // b2a_uu takes at most 45 bytes a call, hence the step. Empty data gives no body line,
        // just the begin line, the zero-length line and the end line.
        result = run_program("/usr/bin/env",
                             {"python3", "-c",
                              "import binascii, sys\n"
                              "data = open('plain.bin', 'rb').read()\n"
                              "out = sys.stdout.buffer\n"
                              "out.write(b'begin 644 out.bin\\n')\n"
                              "for i in range(0, len(data), 45):\n"
                              "    out.write(binascii.b2a_uu(data[i:i + 45], backtick=" + backtick + "))\n"
                              "out.write(b'" + std::string(backtick == "True" ? "`" : " ") + "\\nend\\n')\n"},
                             dir.path());
    }
    // An ASSERT cannot stand in a function that returns a value; the caller's check for empty text
    // stops the test instead.
    EXPECT_EQ(result.status, 0) << encoder << ": " << result.err;
    return result.out;
}

class Interop : public testing::TestWithParam<std::string> {};

TEST_P(Interop, RandomDataOfAwkwardSizesDecodesExactly)
{
    // The sizes lie around whole lines of 45 bytes (44 to 46, 89 to 91) and whole groups of 3.
    // 300001 is 6666 full lines and a last one of 31 bytes.
    const size_t sizes[] = {0, 1, 2, 3, 44, 45, 46, 89, 90, 91, 1000, 65537, 300001};
    unsigned seed = 1;
    for (const size_t size : sizes) {
        // A new directory for each size, so that an out.bin left by the size before cannot pass
        // for this one's.
        ScratchDir dir;
        // Fixed seeds, 1 for the first size and one more for each next, give the same data on each
        // run and for each encoder, so a failure can be repeated.
        std::mt19937 generator(seed++);
        const std::string data = random_bytes(size, generator);
        const std::string text = encode_with(GetParam(), dir, data);
        ASSERT_FALSE(text.empty());
        // Between 1 and 5 sections: size 0 gives 1, size 44 gives 5, size 65537 gives 3. The cuts
        // fall without regard to line ends.
        const int count = 1 + static_cast<int>(size % 5);
        write_sections(dir, "B", "B.UUE", text, count);
        const RunResult result = run_plivanto(dir, {"-u", "B.001"});
        EXPECT_EQ(result.status, 0) << size << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(dir.read("out.bin"), data) << GetParam() << " size " << size;
    }
}

// encode_with compares these names as text, and one it does not know runs as plain "python"; a new
// encoder needs a branch there as well.
INSTANTIATE_TEST_SUITE_P(Encoders, Interop, testing::Values("uuencode", "python", "python-backtick"),
                         case_name<std::string>);

}  // namespace
