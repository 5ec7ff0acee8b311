// End-to-end: the splitter's report, its refusals, and round trips through
// the splitter and plivanto, in scratch directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "shared/section.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
using fixtures::PrintTo;  // a case prints as its title

// The header is 50 bytes with its CR LF, and its fifth field says so: the payload starts at offset
// 50. A size of 54 therefore leaves 4 bytes per section, and 10 bytes are cut as 4, 4 and 2. In
// the first section the payload's own check value and the running one agree, since both cover the
// same four bytes; from the second on they part.
TEST(Krovet, ReportsEachSectionAndWritesTheDocumentedHeaders)
{
    ScratchDir dir;
    dir.write("OUT.BIN", "0123456789");
    const RunResult result = run_krovet(dir, {"OUT.BIN", "54"});
    EXPECT_EQ(result.out,
              "Input file name : OUT.BIN\nSection size : 54\nLast section : 3\n\n" + rule +
                  "\nWriting OUT.001 ...\nWriting OUT.002 ...\nWriting OUT.003 ...\n" + rule +
                  "\n\nSections written : 3\nDone.\n");
    EXPECT_EQ(result.status, 0);
    // Check values as Python's zlib.crc32 gives them: of each payload, and
    // of the file up to the payload's end.
    EXPECT_EQ(dir.read("OUT.001"), "KROVET;OUT.BIN;1;3;50;a6669d7d;a6669d7d;d8a7a602\r\n0123");
    EXPECT_EQ(dir.read("OUT.002"), "KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784\r\n4567");
    EXPECT_EQ(dir.read("OUT.003"), "KROVET;OUT.BIN;3;3;50;0943260c;a684c7c6;43be757c\r\n89");
}

// A name Windows keeps for a device is cut, with a warning: the set
// rebuilds here, and plivanto.exe refuses it.
TEST(Krovet, WarnsOfANameWindowsRefuses)
{
    SKIP_UNDER_WINE("Windows cannot hold such a file to cut");
    for (const char* name : {"aux.txt", "NUL", "com3.tar.gz", "name."}) {
        ScratchDir dir;
        dir.write(name, "0123456789");
        const RunResult cut = run_krovet(dir, {name, "1k"});
        EXPECT_EQ(cut.status, 0) << cut.out;
        EXPECT_TRUE(cut.out.starts_with(std::string("Warning : Windows refuses the file name : ") + name +
                                        "\nInput file name : "))
            << cut.out;
        std::filesystem::remove(dir.at(name));
        const std::string base = std::string(name).substr(0, base_name_length(name));
        const RunResult join = run_plivanto(dir, {base + ".001"});
        EXPECT_EQ(join.status, 0) << join.out;
        EXPECT_EQ(dir.read(name), "0123456789");
    }
}

// The directory part of the path holds a dot too, so this fails if the extension is looked for in
// the whole path. The last extension of the base name alone gives way: my.data.bin becomes
// my.data.001, while the header keeps the full base name. That longer name makes the header 54
// bytes.
TEST(Krovet, WritesIntoTheCurrentDirectoryUnderTheFilesBaseName)
{
    ScratchDir dir;
    dir.make_dir("in/v1.0");
    dir.write("in/v1.0/my.data.bin", "payload");
    const RunResult result = run_krovet(dir, {"in/v1.0/my.data.bin", "1k"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(dir.read("my.data.001"), "KROVET;my.data.bin;1;1;54;422c6a15;422c6a15;f1f002ce\r\npayload");
}

// Two names are at work: the header carries B.UUE, the file the sections rebuild, and the begin
// line carries B.BIN, the file that decoding gives. In the encoded line '#' is the length 3 (32 +
// 3), and the backquote line is the zero-length one before "end".
TEST(Krovet, UuencodesIntoSectionsNamingTheUueFile)
{
    ScratchDir dir;
    dir.write("B.BIN", "abc");
    const RunResult result = run_krovet(dir, {"-u", "B.BIN", "1k"});
    EXPECT_EQ(result.out, "Input file name : B.BIN\nUUencoded as : B.UUE\nSection size : 1024\nLast section : 1\n\n" +
                              rule + "\nWriting B.001 ...\n" + rule + "\n\nSections written : 1\nDone.\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("B.001"), "KROVET;B.UUE;1;1;48;424dcb6f;424dcb6f;a1ffc5cd\r\nbegin 644 B.BIN\n#86)C\n`\nend\n");
}

// No data still makes one section, so that there is something to rebuild an empty file from. Both
// payload check values are 0, the CRC-32 of no bytes, while the header's own check value is not,
// as it covers the header's text.
TEST(Krovet, AnEmptyFileGivesOneSectionHoldingItsHeader)
{
    ScratchDir dir;
    dir.write("E.BIN", "");
    const RunResult result = run_krovet(dir, {"E.BIN", "100"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("E.001"), "KROVET;E.BIN;1;1;48;00000000;00000000;0e8b259a\r\n");
}

TEST(Krovet, UsageAndHelp)
{
    ScratchDir dir;
    const std::string& usage = krovet_usage;
    RunResult result = run_krovet(dir, {});
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.status, 0);
    for (const char* option : {"-h", "-?"}) {
        result = run_krovet(dir, {option});
        EXPECT_NE(result.out.find("Krovet v1.0"), std::string::npos);
        EXPECT_TRUE(result.out.ends_with(usage));
        EXPECT_EQ(result.status, 0);
    }
    struct Wrong {
        std::vector<std::string> args;
        std::string problem;
    };
    for (const Wrong& wrong : {Wrong{{"FILE"}, "\nMissing section size after : FILE\n"},
                               Wrong{{"-u", "FILE"}, "\nMissing section size after : FILE\n"},
                               Wrong{{"FILE", "10", "more"}, "\nUnexpected argument after the section size : more\n"}}) {
        result = run_krovet(dir, wrong.args);
        EXPECT_EQ(result.out, wrong.problem + usage);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// One refused command line. `out` is compared with the complete output, so a row also fixes what
// is printed before the message, and `title` is what a failure prints.
struct Refusal {
    const char* title;
    std::vector<std::string> args;
    std::string out;
};

class KrovetRefuses : public testing::TestWithParam<Refusal> {};

// Each case runs in a directory holding the inputs of the other cases too, so a row needs no setup
// of its own. A new row that names an existing file needs that file added here, before the listing
// is taken.
TEST_P(KrovetRefuses, WithAMessageAndStatus1AndNoSections)
{
    const Refusal& r = GetParam();
    ScratchDir dir;
    dir.write("IN.BIN", "some data");
    dir.write("IN.UUE", "some text");
    dir.write("A.001", "an older file with a section's name");
    dir.write("has space.bin", "x");
    dir.write("semi;colon.bin", "x");
    dir.write("esc\x1b[0m.bin", "x");
    // 65 letters and ".bin" make 69 characters, one more than the 68 that a begin line's name may
    // have.
    dir.write(std::string(65, 'B') + ".bin", "x");
    // 244 characters: short enough for a usual file system's limit of 255 bytes on a name, so the
    // file can exist, yet refused as too long for a section header.
    dir.write(std::string(240, 'L') + ".BIN", "x");
    dir.make_dir("folder.d");
    // Taken once the inputs are in place and before the run; the comparison below then shows
    // sections left behind as well as inputs lost.
    const std::vector<std::string> before = dir.names();

    const RunResult result = run_krovet(dir, r.args);

    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.names(), before);
    // The listing compares names alone and would miss an older file overwritten in place, so the
    // contents are looked at too.
    EXPECT_EQ(dir.read("A.001"), "an older file with a section's name");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KrovetRefuses,
    testing::Values(
        Refusal{"a missing file", {"NONE.BIN", "100"}, "\nError reading file : NONE.BIN\n"},
        Refusal{"a directory", {"folder.d", "100"}, "\nError reading file : folder.d\n"},
        Refusal{"a malformed size", {"IN.BIN", "12q"}, "\nInvalid section size : 12q\n" + krovet_usage},
        Refusal{"a zero size", {"IN.BIN", "0"}, "\nInvalid section size : 0\n" + krovet_usage},
        // 50 holds the header of IN.BIN and one byte.
        Refusal{"a size that holds only the header",
                {"IN.BIN", "40"},
                "\nSection size 40 is too small for a header and one byte of data.\n"},
        Refusal{"a name with whitespace",
                {"has space.bin", "100"},
                "\nFile name holds whitespace or ';', which a section header cannot carry : has space.bin\n"},
        Refusal{"a name with a semicolon",
                {"semi;colon.bin", "100"},
                "\nFile name holds whitespace or ';', which a section header cannot carry : semi;colon.bin\n"},
        Refusal{"a name too long for a header",
                {std::string(240, 'L') + ".BIN", "1k"},
                "\nFile name too long for a section header : " + std::string(240, 'L') + ".BIN\n"},
        Refusal{"a section that would be the file itself",
                {"A.001", "1k"},
                "\nA section would overwrite the input : A.001\n"},
        Refusal{"a name that is no file name", {"..", "100"}, "\nNot a file name : ..\n"},
        Refusal{"a name with a control character",
                {"esc\x1b[0m.bin", "100"},
                "\nFile name holds a control character : esc?[0m.bin\n"},
        Refusal{"-u of a name too long for a begin line",
                {"-u", std::string(65, 'B') + ".bin", "1k"},
                "\nFile name too long for a begin line (over 68 characters) : " + std::string(65, 'B') + ".bin\n"},
        Refusal{"-u of a file named like its own encoding",
                {"-u", "IN.UUE", "1k"},
                "\nCannot uuencode IN.UUE: the rebuilt file would take the decoded file's name.\n"},
        // Its size says 0, yet it reads text: its tail would be lost.
        Refusal{"a file that grows while it is cut",
                {"/proc/version", "100"},
                "Input file name : /proc/version\nSection size : 100\nLast section : 1\n\n" + std::string(65, '=') +
                    "\nWriting version.001 ...\n\nError reading file : /proc/version\n"}),
    case_name<Refusal>);

// ---- a header line plivanto can read, as written ----

// The longest name whose first header line, as the layout writes it, is
// within the 254 characters plivanto reads; one character more is refused
// before anything is written. An aligned line carries the offset 4096, a
// digit more than the unaligned line's own length.
struct HeaderFit {
    const char* title;
    std::vector<std::string> options;  // before NAME (or "-" for standard input)
    size_t longest;                    // characters of NAME, ".bin" included
    std::string size;
    bool standard_input = false;
};

class HeaderLine : public testing::TestWithParam<HeaderFit> {};

TEST_P(HeaderLine, FitsWhatPlivantoReadsOrTheCutIsRefused)
{
    const HeaderFit& c = GetParam();
    for (const size_t length : {c.longest, c.longest + 1}) {
        ScratchDir dir;
        const std::string name = std::string(length - 4, 'n') + ".bin";
        const std::string data = "a few bytes of data";
        std::vector<std::string> args = c.options;
        RunOptions options;
        if (c.standard_input) {
            args.insert(args.end(), {"--name", name, "-", c.size});
            options.input = data;
        } else {
            dir.write(name, data);
            args.insert(args.end(), {name, c.size});
        }
        const std::vector<std::string> before = dir.names();
        const RunResult cut = run_krovet(dir, args, options);
        if (length > c.longest) {
            EXPECT_EQ(cut.out, "\nFile name too long for a section header : " + name + "\n") << length;
            EXPECT_EQ(cut.status, 1);
            EXPECT_EQ(dir.names(), before);
            continue;
        }
        ASSERT_EQ(cut.status, 0) << cut.out;
        const std::string first = std::string(length - 4, 'n') + ".001";
        const std::string header = dir.read(first);
        EXPECT_EQ(header.find("\r\n"), 254u);
        if (!c.standard_input) std::filesystem::remove(dir.at(name));
        const RunResult rebuilt = run_plivanto(dir, {first});
        EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
        EXPECT_EQ(dir.read(name), data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HeaderLine,
    testing::Values(HeaderFit{"unaligned", {}, 212, "1k"},
                    HeaderFit{"unaligned, standard input", {}, 212, "1k", true},
                    HeaderFit{"aligned", {"--align"}, 211, "8192"},
                    HeaderFit{"aligned, standard input", {"--align"}, 211, "8192", true},
                    HeaderFit{"aligned by default from 1m", {}, 211, "1m"},
                    HeaderFit{"aligned by default, standard input", {}, 211, "1m", true},
                    HeaderFit{"recovery sections", {"-r", "1"}, 212, "2k"},
                    HeaderFit{"recovery sections, aligned", {"-r", "1", "--align"}, 211, "16k"},
                    HeaderFit{"recovery sections, aligned, standard input", {"-r", "1", "--align"}, 211, "16k", true}),
    case_name<HeaderFit>);

// ---- a cut replaces the whole set ----

// Each file of `dir` and its bytes; a directory's bytes are "<dir>".
std::map<std::string, std::string> contents_of(const ScratchDir& dir)
{
    std::map<std::string, std::string> found;
    for (const std::string& name : dir.names()) {
        found[name] = std::filesystem::is_directory(dir.at(name)) ? "<dir>" : dir.read(name);
    }
    return found;
}

// Runs krovet with `options`, then data.bin (or "--name data.bin -", fed
// `data`) and 1k.
RunResult cut_data(const ScratchDir& dir, std::vector<std::string> options, const std::string& data,
                   bool standard_input)
{
    RunOptions run;
    if (standard_input) {
        options.insert(options.end(), {"--name", "data.bin", "-", "1k"});
        run.input = data;
    } else {
        dir.write("data.bin", data);
        options.insert(options.end(), {"data.bin", "1k"});
    }
    return run_krovet(dir, options, run);
}

struct Recut {
    const char* title;
    std::vector<std::string> older;  // the older cut's options
    size_t older_size;
    std::vector<std::string> newer;  // the new cut's, which reads data.bin or standard input
    size_t newer_size;
    bool standard_input = false;
};

class Recuts : public testing::TestWithParam<Recut> {};

// The older set's sections past the new last, its recovery sections of
// any number and its later sections of any spelling go; what is not of
// the set stays. The folder then holds the new cut alone, byte for byte.
TEST_P(Recuts, LeaveTheNewCutAloneOfTheSet)
{
    const Recut& c = GetParam();
    std::mt19937 generator(31);
    const std::string older = random_bytes(c.older_size, generator);
    const std::string newer = random_bytes(c.newer_size, generator);
    std::map<std::string, std::string> expected;
    {
        ScratchDir alone;
        ASSERT_EQ(cut_data(alone, c.newer, newer, c.standard_input).status, 0);
        expected = contents_of(alone);
    }
    ScratchDir dir;
    const std::map<std::string, std::string> kept = {
        {"data.R7", "no recovery section's name"}, {"data.004.txt", "a text"}, {"other.004", "another set"},
        {"datax.005", "another base"}, {"data.UUE", "a text"}};
    for (const auto& [name, bytes] : kept) dir.write(name, bytes);
    dir.make_dir("data.040");
    ASSERT_EQ(cut_data(dir, c.older, older, false).status, 0);
    dir.write("data.0012", "a later section, spelled otherwise");
    dir.write("data.R100", "a later recovery section");
    const RunResult result = cut_data(dir, c.newer, newer, c.standard_input);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nDone.\n")) << result.out;
    expected.insert(kept.begin(), kept.end());
    expected["data.040"] = "<dir>";
    if (!c.standard_input) expected["data.bin"] = newer;
    if (c.standard_input) expected["data.bin"] = older;
    const std::map<std::string, std::string> found = contents_of(dir);
    std::string names;
    for (const auto& [name, bytes] : found) names += " " + name;
    EXPECT_TRUE(found == expected) << names;

    std::filesystem::remove(dir.at("data.bin"));
    const bool uuencoded = std::find(c.newer.begin(), c.newer.end(), "-u") != c.newer.end();
    const RunResult rebuilt = run_plivanto(dir, uuencoded ? std::vector<std::string>{"-u", "data.001"}
                                                          : std::vector<std::string>{"data.001"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_TRUE(dir.read("data.bin") == newer);
}

// At 1k a section holds 974 bytes or so: 4500 bytes take five, 2500 three.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recuts,
    testing::Values(Recut{"recovery sections, then none", {"-r", "2"}, 2500, {}, 2500},
                    Recut{"five sections, then three", {}, 4500, {}, 2500},
                    Recut{"three recovery sections, then one", {"-r", "3"}, 4500, {"-r", "1"}, 2500},
                    Recut{"recovery sections, then one section", {"-r", "2"}, 4500, {}, 10},
                    Recut{"uuencoded, then plain", {"-u"}, 4500, {}, 2500},
                    Recut{"recovery sections, then standard input", {"-r", "2"}, 4500, {}, 2500, true},
                    Recut{"five sections, then standard input with recovery", {}, 4500, {"-r", "1"}, 2500, true},
                    Recut{"recovery sections, then standard input uuencoded", {"-r", "1"}, 4500, {"-u"}, 1500, true}),
    case_name<Recut>);

// A cut whose commit would remove its own input, a file of the older set,
// is refused before anything is written, from a file or standard input.
TEST(Recut, ThatWouldRemoveItsInputIsRefused)
{
    for (const bool standard_input : {false, true}) {
        // Wine gives a program no identity of a file a POSIX shell
        // redirected (StreamCutInput skips there too).
        if (standard_input && under_wine()) continue;
        ScratchDir dir;
        dir.write("data.bin", std::string(4500, 'o'));
        ASSERT_EQ(run_krovet(dir, {"-r", "1", "data.bin", "1k"}).status, 0);
        dir.write("data.009", "the input");
        const std::map<std::string, std::string> before = contents_of(dir);
        // Standard input is the file itself.
        const std::string krovet = std::string("'") + KROVET_BINARY + "'";
        const RunResult result =
            standard_input ? run_program("/bin/sh", {"-c", krovet + " --name data.bin - 1k <data.009"}, dir.path())
                           : run_krovet(dir, {"data.009", "1k"});
        EXPECT_TRUE(result.out.ends_with("\nThe input is a file of the older set the cut replaces : data.009\n"))
            << result.out;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(contents_of(dir), before);
    }
}

// A name whose ':' or '\' would make plivanto name the file after its tail
// alone is refused, never changed.
TEST(KrovetNames, AreRefusedWhenPlivantoWouldTakeTheirTailAlone)
{
    SKIP_UNDER_WINE("':' and '\\' are separators on Windows, never a name's own");
    for (const std::string name : {"10:30.log", "odd\\name.bin"}) {
        ScratchDir dir;
        dir.write(name, "data");
        const RunResult result = run_krovet(dir, {name, "1k"});
        EXPECT_EQ(result.out, "\nFile name holds ':' or '\\', which plivanto would take for a directory : " + name + "\n");
        EXPECT_EQ(result.status, 1);
        // The input is still the sole file: no section was made under the full name, nor under the
        // tail that plivanto would have taken, such as 30.log for 10:30.log.
        EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    }
}

// ---- round trips ----

// Cuts `data` with krovet in one directory, rebuilds it with plivanto in
// another that holds only the sections, and returns the rebuilt bytes.
std::string round_trip(const std::string& data, const std::string& size, bool uuencode, int* sections = nullptr)
{
    // krovet writes into its current directory, so it is run in `target` and given the input by
    // its path in `source`. plivanto then cannot find the original beside the sections and pass it
    // off as rebuilt.
    ScratchDir source;
    ScratchDir target;
    source.write("ROUND.BIN", data);
    std::vector<std::string> args;
    if (uuencode) args.push_back("-u");
    args.insert(args.end(), {source.at("ROUND.BIN"), size});
    const RunResult cut = run_krovet(target, args);
    // The checks here are EXPECT and not ASSERT because a fatal assertion returns without a value,
    // which does not compile in a function that returns a string. A failed cut thus goes on to the
    // rebuild, and the caller's comparison fails as well.
    EXPECT_EQ(cut.status, 0) << cut.out;
    // Counted before the rebuild, while `target` holds nothing but sections; plivanto adds its own
    // output to the same directory.
    if (sections != nullptr) *sections = static_cast<int>(target.names().size());

    args = uuencode ? std::vector<std::string>{"-u", "ROUND.001"} : std::vector<std::string>{"ROUND.001"};
    const RunResult rebuilt = run_plivanto(target, args);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    EXPECT_TRUE(rebuilt.out.ends_with(uuencode ? "\nDone UUdecoding \"ROUND.BIN\".\n" : "\nDone.\n"));
    // A file that was not rebuilt comes back as a marker text, so the caller's comparison fails
    // and its message shows why.
    return target.exists("ROUND.BIN") ? target.read("ROUND.BIN") : std::string("<missing>");
}

// One plain round trip: the file's length, the section size as krovet's argument, and the count of
// sections it has to give.
struct Trip {
    size_t bytes;
    const char* size;
    int sections;  // expected number of section files, plain
};

// A size of 109 leaves 57 bytes of payload, so 57 bytes fit one section, 58 need two and 115
// three. Headers grow with the digits of n and last. At size 56 with a two-digit last, sections 1
// to 9 carry 3 bytes each and the later ones 2: 27 bytes, then 73 more in 37 sections, 46 in all.
// At size 66 the payloads are 12, 11 and 10 bytes: 108 + 990 + 902 bytes in 9 + 90 + 91 = 190
// sections.
TEST(RoundTrip, AwkwardSizesRebuildExactly)
{
    // Headers are "KROVET;ROUND.BIN;n;last;offset;own;running;header" CR LF:
    // 52 bytes while n and last have one digit.
    const Trip trips[] = {
        {0, "109", 1},   {1, "53", 1},    {56, "109", 1},    {57, "109", 1},  {58, "109", 2},
        {114, "109", 2}, {115, "109", 3}, {100, "56", 46},   {2000, "66", 190},
    };
    // A fixed seed gives the same sequence in each run, so a failing trip can be repeated. The
    // trips share the generator: adding one changes the data of those after it.
    std::mt19937 generator(7);
    for (const Trip& trip : trips) {
        const std::string data = random_bytes(trip.bytes, generator);
        int sections = 0;
        EXPECT_EQ(round_trip(data, trip.size, false, &sections), data)
            << trip.bytes << " bytes in sections of " << trip.size;
        EXPECT_EQ(sections, trip.sections) << trip.bytes << " bytes in sections of " << trip.size;
    }
}

TEST(RoundTrip, AwkwardSizesRebuildExactlyThroughUuencoding)
{
    // The encoded text of N bytes: a begin line of 20, 62 per 45 bytes, the
    // last line, and 6 for the zero-length line and "end"; a header of 52.
    struct UuTrip {
        // `bytes` is the length of the file and `encoded` that of its uuencoded text, written out
        // by hand so that the expected sizes do not come from the encoder under test.
        size_t bytes;
        size_t encoded;
    };
    // For 1000 bytes: 22 full lines take 22 * 62 = 1364, the last 10 bytes take four groups of 4
    // characters with a length character and a newline, 18, and the fixed 26 make 1408. One to
    // three bytes give 32 alike, since a group is filled up to three bytes.
    const UuTrip trips[] = {{0, 26}, {1, 32}, {2, 32}, {3, 32}, {45, 88}, {46, 94}, {1000, 1408}};
    std::mt19937 generator(11);
    for (const UuTrip& trip : trips) {
        const std::string data = random_bytes(trip.bytes, generator);
        // The size is put one byte below, exactly at, and one byte above what holds the header and
        // the whole text. One byte short must give a second section, and an exact fit must not.
        for (const long slack : {-1L, 0L, 1L}) {
            const std::string size = std::to_string(static_cast<long>(52 + trip.encoded) + slack);
            int sections = 0;
            EXPECT_EQ(round_trip(data, size, true, &sections), data) << trip.bytes << " bytes, sections of " << size;
            EXPECT_EQ(sections, slack < 0 ? 2 : 1) << trip.bytes << " bytes, sections of " << size;
        }
    }
}

// With a four-digit last, the payload at size 61 falls from 6 bytes to 5, 4 and 3 as n gains
// digits. The first 999 sections carry 54 + 450 + 3600 = 4104 bytes and the other 1896 go 3 at a
// time, 1631 sections in all. So both programs must handle section numbers of four digits.
TEST(RoundTrip, MoreThan999Sections)
{
    std::mt19937 generator(99);
    const std::string data = random_bytes(6000, generator);
    int sections = 0;
    EXPECT_EQ(round_trip(data, "61", false, &sections), data);
    EXPECT_GT(sections, 999);
}

TEST(RoundTrip, RandomFilesSizesAndSectionSizes)
{
    std::mt19937 generator(20261222);
    for (int trip = 0; trip < 150; ++trip) {
        // About a third of the files are under 64 bytes, which brings up empty and one-line files
        // far more often than an even draw below 20000 would.
        const size_t bytes = generator() % 3 == 0 ? generator() % 64 : generator() % 20000;
        const std::string data = random_bytes(bytes, generator);
        const bool uuencode = generator() % 2 == 0;
        const std::string size = std::to_string(49 + generator() % 3000);
        // Fatal, so the loop ends at the first trip that fails; the message gives what is needed
        // to tell that trip from the others.
        ASSERT_EQ(round_trip(data, size, uuencode), data)
            << "trip " << trip << ": " << bytes << " bytes, sections of " << size << (uuencode ? ", -u" : "");
    }
}

// An outside decoder reads the text here, so a mistake that krovet's encoder and plivanto's
// decoder had in common would still show. The lengths 44, 45 and 46 lie around the 45 bytes of a
// full line.
TEST(RoundTrip, TheSplittersUuencodingDecodesWithGnuUudecode)
{
    std::mt19937 generator(5);
    for (const size_t bytes : {0u, 1u, 44u, 45u, 46u, 1000u, 100000u}) {
        ScratchDir dir;
        const std::string data = random_bytes(bytes, generator);
        dir.write("G.BIN", data);
        // A size of 1g holds the largest of these encodings in one section, so the text need not
        // be joined from several.
        ASSERT_EQ(run_krovet(dir, {"-u", "G.BIN", "1g"}).status, 0);
        const std::string section = dir.read("G.001");
        // The header ends at the first CR LF; what follows is the encoded text as it is.
        dir.write("G.UUE", section.substr(section.find("\r\n") + 2));
        // The -o option overrides the name in the begin line, which is G.BIN: otherwise the
        // decoder would write over the input and the result would be under another name than the
        // one read below.
        const RunResult decoded = run_program("/usr/bin/uudecode", {"-o", "decoded.bin", "G.UUE"}, dir.path());
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_EQ(dir.read("decoded.bin"), data) << bytes;
    }
}

}  // namespace

namespace {

// Data and holes alternate, and the file ends in a hole: every edge of the
// hole-skipping copy, cut at section sizes that fall inside both.
TEST(RoundTrip, SparseFilesRebuildExactly)
{
    // The file is three times 300000 random bytes and a hole of 2 MiB, 7191456 bytes in all.
    // `expected` is built beside it with real zeros in place of the holes, as a reader of the file
    // sees them.
    ScratchDir source;
    ScratchDir target;
    const std::string path = source.at("SPARSE.IMG");
    std::string expected;
    {
        // The inner block closes the stream, and so flushes it, before the file is resized by its
        // path.
        std::ofstream file(path, std::ios::binary);
        std::mt19937 generator(3);
        for (int part = 0; part < 3; ++part) {
            const std::string data = random_bytes(300000, generator);
            file.write(data.data(), static_cast<std::streamsize>(data.size()));
            expected += data;
            // Seeking past the end writes nothing; the hole comes about when the next part is
            // written after it.
            file.seekp(2 << 20, std::ios::cur);
            expected += std::string(2 << 20, '\0');
        }
    }
    // No write follows the last seek, so the file still ends with the third part's data. Resizing
    // it adds the final hole.
    std::filesystem::resize_file(path, expected.size());
    for (const char* size : {"1m", "3m", "1g"}) {
        // Clears away the former round's sections and rebuilt file. The sizes grow, so a later cut
        // has fewer sections, and old ones would otherwise lie beside the new.
        for (const auto& entry : std::filesystem::directory_iterator(target.path())) std::filesystem::remove(entry);
        ASSERT_EQ(run_krovet(target, {path, size}).status, 0);
        const RunResult rebuilt = run_plivanto(target, {"SPARSE.001"});
        ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 7 MB.
        EXPECT_TRUE(target.read("SPARSE.IMG") == expected) << "sections of " << size;
    }
}

}  // namespace

// ---- recovery sections ----

namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// The CRC-32 of a whole string, starting from zlib's initial value 0; an empty string gives 0.
uint32_t crc_of(const std::string& bytes)
{
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string hex_of(uint32_t value)
{
    // Eight digits and the terminating zero. The padding matters, as headers keep leading zeros:
    // 0x0943260c is written "0943260c".
    char text[9];
    (void)std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// GF(2^8) with the polynomial 0x11D, and the Cauchy rows of the code,
// written out here apart from the programs' own.
class Field {
public:
    // Fills the table of all 65536 products once, so that parity over whole shards costs one
    // lookup for each byte.
    Field()
    {
        for (unsigned a = 0; a < 256; ++a) {
            for (unsigned b = 0; b < 256; ++b) {
                unsigned product = 0;
                // Multiplies bit by bit: `x` is doubled at each step and added, by XOR, where `y`
                // has a bit set. The reduction keeps `x` under 256. For 0x80 times 2 the low bit
                // of 2 is clear, doubling gives 0x100, which reduces to 0x1d, and the next bit
                // adds that: the product is 0x1d.
                for (unsigned x = a, y = b; y != 0; y >>= 1) {
                    if ((y & 1) != 0) product ^= x;
                    x <<= 1;
                    if ((x & 0x100) != 0) x ^= 0x11d;
                }
                products_[a * 256 + b] = static_cast<unsigned char>(product);
            }
        }
    }
    // Both operands must be below 256, as together they are the index into the table.
    unsigned char mul(unsigned a, unsigned b) const { return products_[a * 256 + b]; }
    // Searches the table for the factor that gives 1. Zero has no inverse and yields 0; parity()
    // does not ask for it.
    unsigned char inv(unsigned a) const
    {
        for (unsigned b = 1; b < 256; ++b) {
            if (mul(a, b) == 1) return static_cast<unsigned char>(b);
        }
        return 0;
    }
    // Recovery shard `r` (from 0) of `data` shards, all of one length.
    std::string parity(const std::vector<std::string>& data, int r) const
    {
        // `data` must not be empty, and no shard may be shorter than the first, whose length sets
        // the result's. expect_recovery_set() pads the payloads before it calls this.
        std::string out(data.front().size(), '\0');
        const auto k = static_cast<unsigned>(data.size());
        for (unsigned j = 0; j < k; ++j) {
            // The coefficient is the inverse of (k + r) XOR j. As j is below k, the two differ and
            // the value is not zero. k + r must stay below 256, which the limit of 255 shards in a
            // group ensures. With one data shard and r = 0 the coefficient is inv(1) = 1, so the
            // recovery shard is a plain copy.
            const unsigned char c = inv((k + static_cast<unsigned>(r)) ^ j);
            for (size_t at = 0; at < out.size(); ++at) {
                // Addition in this field is XOR, so the order in which the data shards are added
                // does not matter.
                out[at] = static_cast<char>(static_cast<unsigned char>(out[at]) ^
                                            mul(c, static_cast<unsigned char>(data[j][at])));
            }
        }
        return out;
    }

private:
    std::vector<unsigned char> products_ = std::vector<unsigned char>(256 * 256);
};

// Splits a header line, passed without its CR LF, at the semicolons. An empty field between two of
// them is kept, but one after a final semicolon is dropped, so "a;b;" gives two fields.
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ';');) fields.push_back(field);
    return fields;
}

// Reads the manifest's little-endian numbers.
struct ManifestReader {
    // A reference, so the manifest must outlive the reader. `at` is the position of the next
    // unread byte; reading moves it on, so the calls have to follow the manifest's own order.
    const std::string& bytes;
    size_t at = 0;
    uint64_t number(int size)
    {
        uint64_t value = 0;
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, and
        // widening before the shift makes room for eight bytes. The bytes 0a 00 00 00 give 10.
        // at() throws on a manifest that is too short, which GoogleTest reports as a failure.
        for (int k = 0; k < size; ++k) value |= uint64_t{static_cast<unsigned char>(bytes.at(at++))} << (8 * k);
        return value;
    }
    // A record: length, CRC, the slice CRCs.
    void expect_record(const std::string& shard, const std::string& label)
    {
        EXPECT_EQ(number(8), shard.size()) << label;
        EXPECT_EQ(number(4), crc_of(shard)) << label;
        const uint64_t slices = number(4);
        // Slices are 65536 bytes, rounded up: 10 bytes are one slice, 140000 are three, an empty
        // shard has none. The check is fatal because a wrong count would send the loop below
        // through bytes that are not slice CRCs; it leaves this method only, and the caller
        // carries on.
        ASSERT_EQ(slices, (shard.size() + 65535) / 65536) << label;
        for (uint64_t s = 0; s < slices; ++s) EXPECT_EQ(number(4), crc_of(shard.substr(s * 65536, 65536))) << label;
    }
};

// Checks a set krovet wrote with recovery sections against what the
// format says, with everything computed here: every file within `size`,
// the headers' fields and check values, each manifest's records, and each
// recovery shard against the parity of its group's payloads.
void expect_recovery_set(const ScratchDir& dir, const std::string& base, const std::string& name, uint64_t size,
                         int data_sections, int recovery_sections)
{
    // The payloads are kept one by one for the records and the parity, and joined for the length
    // and CRC of the whole file, which every manifest repeats.
    std::vector<std::string> payloads;
    std::string joined;
    for (int n = 1; n <= data_sections; ++n) {
        // Numbers are padded to three digits and may outgrow them: .007, .070, .700, .1000.
        // Recovery names below are padded to two in the same way, .R01 and then .R100.
        const std::string extension = n < 10 ? ".00" : n < 100 ? ".0" : ".";
        const std::string section = dir.read(base + extension + std::to_string(n));
        EXPECT_LE(section.size(), size) << n;
        payloads.push_back(payload_of(section));
        joined += payloads.back();
    }
    const Field field;
    for (int r = 1; r <= recovery_sections; ++r) {
        const std::string label = base + ".R" + (r < 10 ? "0" : "") + std::to_string(r);
        ASSERT_TRUE(dir.exists(label)) << label;
        const std::string file = dir.read(label);
        EXPECT_LE(file.size(), size) << label;
        const size_t line_end = file.find("\r\n");
        ASSERT_NE(line_end, std::string::npos) << label;
        const std::string line = file.substr(0, line_end);
        const std::vector<std::string> fields = fields_of(line);
        // Nine fields: the mark, the name, the number, the count of recovery sections, the shard's
        // offset, the manifest's length, and the check values of shard, manifest and header.
        // Fatal, since the lines below index into them.
        ASSERT_EQ(fields.size(), 9u) << line;
        EXPECT_EQ(fields[0], "KROVET-R");
        EXPECT_EQ(fields[1], name);
        EXPECT_EQ(fields[2], std::to_string(r));
        EXPECT_EQ(fields[3], std::to_string(recovery_sections));
        const size_t manifest_length = std::stoul(fields[5]);
        const size_t offset = std::stoul(fields[4]);
        // The manifest follows the header line at once and the shard follows the manifest. In the
        // one-section test below, that is 54 + 2 + 88 = 144.
        ASSERT_EQ(offset, line_end + 2 + manifest_length) << line;
        const std::string manifest = file.substr(line_end + 2, manifest_length);
        const std::string shard = file.substr(offset);
        EXPECT_EQ(fields[6], hex_of(crc_of(shard))) << line;
        EXPECT_EQ(fields[7], hex_of(crc_of(manifest))) << line;
        // The header's own check value covers the line up to, but not including, the last
        // semicolon.
        EXPECT_EQ(fields[8], hex_of(crc_of(line.substr(0, line.rfind(';'))))) << line;

        ManifestReader reader{manifest};
        ASSERT_EQ(manifest.substr(0, 4), "KRM1");
        // Past the four bytes of the mark just compared. From here on each number() call takes the
        // next value, so none can be moved or left out.
        reader.at = 4;
        EXPECT_EQ(reader.number(8), joined.size()) << label;
        EXPECT_EQ(reader.number(4), crc_of(joined)) << label;
        const uint64_t shard_length = reader.number(8);
        ASSERT_EQ(shard.size(), shard_length) << label;
        EXPECT_EQ(reader.number(4), static_cast<uint64_t>(data_sections)) << label;
        const auto per_group = static_cast<int>(reader.number(4));
        const auto group_size = static_cast<int>(reader.number(4));
        const auto group = static_cast<int>(reader.number(4));
        // These two are fatal because both values are divisors below.
        ASSERT_GT(per_group, 0);
        ASSERT_GT(group_size, 0);
        EXPECT_LE(group_size + per_group, 255);
        const int groups = (data_sections + group_size - 1) / group_size;
        // A short last group has as many recovery shards as a full one. With 47 data sections and
        // 8 recovery sections at two a group there are four groups, which cannot all be equally
        // full.
        EXPECT_EQ(groups * per_group, recovery_sections) << label;
        EXPECT_EQ(group, (r - 1) / per_group) << label;
        const int first = group * group_size;
        // Data sections the last group really has, which may be fewer than group_size.
        const int count = std::min(group_size, data_sections - first);
        EXPECT_EQ(reader.number(4), static_cast<uint64_t>(count)) << label;
        std::vector<std::string> padded;
        for (int d = first; d < first + count; ++d) {
            // The record describes the payload at its true length, so it is checked before the
            // copy is padded with zeros for the parity.
            reader.expect_record(payloads[static_cast<size_t>(d)], label + " data " + std::to_string(d + 1));
            padded.push_back(payloads[static_cast<size_t>(d)]);
            // Must come before the resize, which would silently cut a payload longer than the
            // shard.
            ASSERT_LE(padded.back().size(), shard_length) << label;
            padded.back().resize(shard_length, '\0');
        }
        EXPECT_EQ(reader.number(4), static_cast<uint64_t>(per_group)) << label;
        // The group's recovery shards, each read from its own file.
        for (int g = 0; g < per_group; ++g) {
            // Recovery sections are numbered through the groups: with two a group, the second
            // group's are 3 and 4.
            const int number = group * per_group + g + 1;
            const std::string other = dir.read(base + ".R" + (number < 10 ? "0" : "") + std::to_string(number));
            const size_t other_offset = std::stoul(fields_of(other.substr(0, other.find("\r\n"))).at(4));
            reader.expect_record(other.substr(other_offset), label + " recovery " + std::to_string(number));
        }
        // The records must use up the manifest exactly, so extra bytes at its end are a failure
        // too.
        EXPECT_EQ(reader.at, manifest.size()) << label;
        // The parity is taken over the shards this group has, so a short last group uses its own
        // smaller count in the coefficients, not group_size.
        EXPECT_TRUE(shard == field.parity(padded, (r - 1) % per_group)) << label << ": the shard is not the parity";
    }
    // The next number must be free: a recovery section too many would not show in the loop, which
    // stops at the expected count.
    EXPECT_FALSE(dir.exists(base + ".R" + (recovery_sections + 1 < 10 ? "0" : "") + std::to_string(recovery_sections + 1)));
}

TEST(KrovetRecovery, ReportsAndWritesTheDocumentedRecoverySection)
{
    ScratchDir dir;
    dir.write("OUT.BIN", "0123456789");
    const RunResult result = run_krovet(dir, {"-r", "1", "OUT.BIN", "200"});
    EXPECT_EQ(result.out, "Input file name : OUT.BIN\nSection size : 200\nLast section : 1\n\n" + rule +
                              "\nWriting OUT.001 ...\nWriting OUT.R01 ...\n" + rule +
                              "\n\nSections written : 1\nRecovery sections written : 1\nDone.\n");
    EXPECT_EQ(result.status, 0);
    // The data section is as without -r; with one data shard, the
    // recovery shard is its copy. Check values as Python's zlib.crc32
    // gives them.
    EXPECT_EQ(dir.read("OUT.001"), "KROVET;OUT.BIN;1;1;50;a684c7c6;a684c7c6;266e7795\r\n0123456789");
    // The length is given because the record holds zero bytes, at the first of which a plain C
    // string would end. It reads: length 10, the shard's CRC with its low byte first, one slice,
    // and that slice's CRC, the same value. It stands twice below, once for the data shard and
    // once for its copy.
    const std::string record("\x0a\0\0\0\0\0\0\0\xc6\xc7\x84\xa6\x01\0\0\0\xc6\xc7\x84\xa6", 20);
    EXPECT_EQ(dir.read("OUT.R01"), "KROVET-R;OUT.BIN;1;1;144;88;a684c7c6;61fd19c3;c7989665\r\n" +
                                       std::string("KRM1\x0a\0\0\0\0\0\0\0\xc6\xc7\x84\xa6\x0a\0\0\0\0\0\0\0", 24) +
                                       std::string("\x01\0\0\0\x01\0\0\0\x01\0\0\0\0\0\0\0\x01\0\0\0", 20) + record +
                                       std::string("\x01\0\0\0", 4) + record + "0123456789");
    expect_recovery_set(dir, "OUT", "OUT.BIN", 200, 1, 1);
}

// One cut with -r. The expected counts depend on the room a recovery section needs: it holds a
// manifest besides its shard, and must fit the same size. So 20000 bytes at size 300 take 150 data
// sections here, where the data header alone would leave room for about 250 bytes in each.
struct RecoveryTrip {
    size_t bytes;
    std::string count;  // -r's argument
    uint64_t size;
    bool uuencode;
    int data_sections;
    int recovery_sections;
};

TEST(KrovetRecovery, EveryFileFitsAndTheShardsAreTheParityOfTheirGroups)
{
    const RecoveryTrip trips[] = {
        {100000, "2", 20480, false, 5, 2},
        {100000, "2", 20480, true, 7, 2},
        {100000, "40%", 20480, false, 5, 2},
        {0, "1", 200, false, 1, 1},
        {0, "3", 400, true, 1, 3},
        // Several groups, the last short, and names past .R99.
        {20000, "1", 300, false, 150, 75},
        // Groups of one: no larger one leaves half a section for payload.
        {20000, "2", 300, false, 152, 304},
        {20000, "2", 1000, true, 47, 8},
        {20000, "100%", 2000, false, 16, 16},
        // Shards of several slices.
        {400000, "3", 140000, false, 3, 3},
        {400000, "10%", 140000, true, 4, 1},
    };
    std::mt19937 generator(41);
    for (const RecoveryTrip& trip : trips) {
        const std::string label = std::to_string(trip.bytes) + " bytes, -r " + trip.count + ", size " +
                                  std::to_string(trip.size) + (trip.uuencode ? ", -u" : "");
        ScratchDir dir;
        const std::string data = random_bytes(trip.bytes, generator);
        dir.write("IN.BIN", data);
        std::vector<std::string> args{"-r", trip.count, "IN.BIN", std::to_string(trip.size)};
        if (trip.uuencode) args.insert(args.begin(), "-u");
        const RunResult cut = run_krovet(dir, args);
        ASSERT_EQ(cut.status, 0) << label << cut.out;
        EXPECT_TRUE(cut.out.ends_with("Sections written : " + std::to_string(trip.data_sections) +
                                      "\nRecovery sections written : " + std::to_string(trip.recovery_sections) +
                                      "\nDone.\n"))
            << label << "\n" << cut.out;
        // With -u the sections rebuild the encoded text, so it is the .UUE name that the headers
        // carry.
        expect_recovery_set(dir, "IN", trip.uuencode ? "IN.UUE" : "IN.BIN", trip.size, trip.data_sections,
                            trip.recovery_sections);
        // Today's plivanto rebuilds the file from the data sections, the
        // recovery sections beside them.
        dir.write("IN.BIN.orig", data);
        // The input goes, so that the IN.BIN read below can only be the one plivanto made.
        std::filesystem::remove(dir.at("IN.BIN"));
        const RunResult rebuilt = run_plivanto(dir, trip.uuencode ? std::vector<std::string>{"-u", "IN.001"}
                                                                  : std::vector<std::string>{"IN.001"});
        ASSERT_EQ(rebuilt.status, 0) << label << rebuilt.out;
        EXPECT_TRUE(dir.read("IN.BIN") == data) << label;
    }
}

TEST(KrovetRecovery, OptionsComeInAnyOrderBeforeTheFile)
{
    std::mt19937 generator(8);
    const std::string data = random_bytes(5000, generator);
    // The first order's files, names and contents; the second order's must be the same. The first
    // pass compares the map with itself.
    std::map<std::string, std::string> first;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-u", "-r", "2", "IN.BIN", "2k"}, {"-r", "2", "-u", "IN.BIN", "2k"}}) {
        ScratchDir dir;
        dir.write("IN.BIN", data);
        const RunResult result = run_krovet(dir, args);
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(result.out.ends_with("Sections written : 4\nRecovery sections written : 2\nDone.\n")) << result.out;
        std::map<std::string, std::string> files;
        for (const std::string& name : dir.names()) files[name] = dir.read(name);
        if (first.empty()) first = files;
        EXPECT_EQ(files, first);
    }
    // Equal results alone would also pass if both orders left out a recovery section.
    EXPECT_EQ(first.count("IN.R02"), 1u);
    // Where FILE and SIZE do not follow, "-r" is the file's name, as before.
    ScratchDir dir;
    dir.write("-r", "data");
    const RunResult named = run_krovet(dir, {"-r", "1k"});
    EXPECT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(payload_of(dir.read("-r.001")), "data");
    EXPECT_FALSE(dir.exists("-r.R01"));
}

TEST(KrovetRecovery, RefusesAMalformedCountOrASizeTooSmallAndWritesNothing)
{
    const std::string& usage = krovet_usage;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-r", "0", "IN.BIN", "1k"}, "\nInvalid recovery count : 0\n"},
        {{"-r", "255", "IN.BIN", "1k"}, "\nInvalid recovery count : 255\n"},
        {{"-r", "101%", "IN.BIN", "1k"}, "\nInvalid recovery count : 101%\n"},
        {{"-u", "-r", "two", "IN.BIN", "1k"}, "\nInvalid recovery count : two\n"},
        {{"-r", "12.5%", "IN.BIN", "1k"}, "\nInvalid recovery count : 12.5%\n"},
        {{"-r", "-u", "IN.BIN", "1k"}, "\nInvalid recovery count : -u\n"},
        {{"-r", "2", "-r", "2", "IN.BIN", "1k"}, "\nOption given twice : -r\n" + usage},
        {{"-r", "2", "IN.BIN"}, "\nMissing section size after : IN.BIN\n" + usage},
        {{"-r", "2", "IN.BIN", "12q"}, "\nInvalid section size : 12q\n" + usage},
        {{"-r", "3", "IN.BIN", "150"}, "\nSection size 150 is too small for recovery sections.\n"},
        // Too small for a data header comes first, as without -r.
        {{"-r", "1", "IN.BIN", "40"}, "\nSection size 40 is too small for a header and one byte of data.\n"},
        {{"-r", "1", "IN.R01", "1k"}, "\nA section would overwrite the input : IN.R01\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.write("IN.BIN", std::string(20000, 'x'));
        dir.write("IN.R01", "a recovery section's name");
        const RunResult result = run_krovet(dir, c.args);
        EXPECT_EQ(result.out, c.out) << c.args[1];
        EXPECT_EQ(result.status, 1) << c.args[1];
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"IN.BIN", "IN.R01"})) << c.args[1];
        EXPECT_EQ(dir.read("IN.R01"), "a recovery section's name");
    }
}

// Recovery sections are larger than the data sections: a limit that lets
// every data section be written stops the first recovery section, and the
// run leaves nothing; at the largest file's length all is written. (The
// limit holds the report too: sections are few and large.)
TEST(KrovetRecovery, AFailedWriteLeavesNoSectionOfEitherKind)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    std::mt19937 generator(12);
    const std::string data = random_bytes(200000, generator);
    for (const bool uuencode : {false, true}) {
        std::vector<std::string> args{"-r", "2", "IN.BIN", "20000"};
        if (uuencode) args.insert(args.begin(), "-u");
        // What a run without a limit leaves, the input included; the run at the largest limit has
        // to match it byte for byte.
        std::map<std::string, std::string> whole;
        uint64_t largest_data = 0;
        uint64_t largest = 0;
        {
            ScratchDir dir;
            dir.write("IN.BIN", data);
            ASSERT_EQ(run_krovet(dir, args).status, 0);
            for (const std::string& name : dir.names()) {
                whole[name] = dir.read(name);
                // The input is 200000 bytes, far above a section, and would spoil both maxima.
                if (name == "IN.BIN") continue;
                largest = std::max<uint64_t>(largest, whole[name].size());
                if (name.find(".R") == std::string::npos) largest_data = std::max<uint64_t>(largest_data, whole[name].size());
            }
        }
        // The test rests on this: were the data sections as large as the recovery ones, the first
        // limit would let the whole set be written.
        ASSERT_LT(largest_data, largest);
        // The first limit just admits the data sections, the second is one byte short of the
        // largest file, and the third admits everything. The first two must both fail at IN.R01,
        // when the data sections were already announced, and still leave none of them.
        for (const uint64_t limit : {largest_data, largest - 1, largest}) {
            const std::string label = std::to_string(limit) + (uuencode ? " -u" : "");
            ScratchDir dir;
            dir.write("IN.BIN", data);
            RunOptions options;
            options.file_size_limit = static_cast<long long>(limit);
            const RunResult result = run_krovet(dir, args, options);
            std::map<std::string, std::string> left;
            for (const std::string& name : dir.names()) left[name] = dir.read(name);
            if (limit == largest) {
                EXPECT_EQ(result.status, 0) << label << result.out;
                EXPECT_EQ(left, whole) << label;
            } else {
                EXPECT_EQ(result.status, 1) << label;
                EXPECT_TRUE(result.out.ends_with("\nError writing file : IN.R01\n")) << label << result.out;
                EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << label;
            }
        }
    }
}

}  // namespace
