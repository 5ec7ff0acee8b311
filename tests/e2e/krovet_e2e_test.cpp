// End-to-end: the splitter's report, its refusals, and round trips through
// the splitter and plivanto, in scratch directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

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

TEST(Krovet, WritesIntoTheCurrentDirectoryUnderTheFilesBaseName)
{
    ScratchDir dir;
    dir.make_dir("in/v1.0");
    dir.write("in/v1.0/my.data.bin", "payload");
    const RunResult result = run_krovet(dir, {"in/v1.0/my.data.bin", "1k"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(dir.read("my.data.001"), "KROVET;my.data.bin;1;1;54;422c6a15;422c6a15;f1f002ce\r\npayload");
}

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
    const std::string usage = "\nUsage : krovet [-u] <file> <section size>\n";
    RunResult result = run_krovet(dir, {});
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.status, 0);
    for (const char* option : {"-h", "-?"}) {
        result = run_krovet(dir, {option});
        EXPECT_NE(result.out.find("Krovet v1.0"), std::string::npos);
        EXPECT_TRUE(result.out.ends_with(usage));
        EXPECT_EQ(result.status, 0);
    }
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"FILE"}, {"-u", "FILE"}, {"FILE", "10", "more"}}) {
        result = run_krovet(dir, wrong);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

struct Refusal {
    const char* title;
    std::vector<std::string> args;
    std::string out;
};

class KrovetRefuses : public testing::TestWithParam<Refusal> {};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.title;
}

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
    dir.write(std::string(65, 'B') + ".bin", "x");
    dir.write(std::string(240, 'L') + ".BIN", "x");
    dir.make_dir("folder.d");
    const std::vector<std::string> before = dir.names();

    const RunResult result = run_krovet(dir, r.args);

    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(dir.read("A.001"), "an older file with a section's name");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KrovetRefuses,
    testing::Values(
        Refusal{"a missing file", {"NONE.BIN", "100"}, "\nError reading file : NONE.BIN\n"},
        Refusal{"a directory", {"folder.d", "100"}, "\nError reading file : folder.d\n"},
        Refusal{"a malformed size", {"IN.BIN", "12q"}, "\nInvalid section size : 12q\n"},
        Refusal{"a zero size", {"IN.BIN", "0"}, "\nInvalid section size : 0\n"},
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
        EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    }
}

// ---- round trips ----

// Cuts `data` with krovet in one directory, rebuilds it with plivanto in
// another that holds only the sections, and returns the rebuilt bytes.
std::string round_trip(const std::string& data, const std::string& size, bool uuencode, int* sections = nullptr)
{
    ScratchDir source;
    ScratchDir target;
    source.write("ROUND.BIN", data);
    std::vector<std::string> args;
    if (uuencode) args.push_back("-u");
    args.insert(args.end(), {source.at("ROUND.BIN"), size});
    const RunResult cut = run_krovet(target, args);
    EXPECT_EQ(cut.status, 0) << cut.out;
    if (sections != nullptr) *sections = static_cast<int>(target.names().size());

    args = uuencode ? std::vector<std::string>{"-u", "ROUND.001"} : std::vector<std::string>{"ROUND.001"};
    const RunResult rebuilt = run_plivanto(target, args);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    EXPECT_TRUE(rebuilt.out.ends_with(uuencode ? "\nDone UUdecoding \"ROUND.BIN\".\n" : "\nDone.\n"));
    return target.exists("ROUND.BIN") ? target.read("ROUND.BIN") : std::string("<missing>");
}

struct Trip {
    size_t bytes;
    const char* size;
    int sections;  // expected number of section files, plain
};

TEST(RoundTrip, AwkwardSizesRebuildExactly)
{
    // Headers are "KROVET;ROUND.BIN;n;last;offset;own;running;header" CR LF:
    // 52 bytes while n and last have one digit.
    const Trip trips[] = {
        {0, "109", 1},   {1, "53", 1},    {56, "109", 1},    {57, "109", 1},  {58, "109", 2},
        {114, "109", 2}, {115, "109", 3}, {100, "56", 46},   {2000, "66", 190},
    };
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
        size_t bytes;
        size_t encoded;
    };
    const UuTrip trips[] = {{0, 26}, {1, 32}, {2, 32}, {3, 32}, {45, 88}, {46, 94}, {1000, 1408}};
    std::mt19937 generator(11);
    for (const UuTrip& trip : trips) {
        const std::string data = random_bytes(trip.bytes, generator);
        for (const long slack : {-1L, 0L, 1L}) {
            const std::string size = std::to_string(static_cast<long>(52 + trip.encoded) + slack);
            int sections = 0;
            EXPECT_EQ(round_trip(data, size, true, &sections), data) << trip.bytes << " bytes, sections of " << size;
            EXPECT_EQ(sections, slack < 0 ? 2 : 1) << trip.bytes << " bytes, sections of " << size;
        }
    }
}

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
        const size_t bytes = generator() % 3 == 0 ? generator() % 64 : generator() % 20000;
        const std::string data = random_bytes(bytes, generator);
        const bool uuencode = generator() % 2 == 0;
        const std::string size = std::to_string(49 + generator() % 3000);
        ASSERT_EQ(round_trip(data, size, uuencode), data)
            << "trip " << trip << ": " << bytes << " bytes, sections of " << size << (uuencode ? ", -u" : "");
    }
}

TEST(RoundTrip, TheSplittersUuencodingDecodesWithGnuUudecode)
{
    std::mt19937 generator(5);
    for (const size_t bytes : {0u, 1u, 44u, 45u, 46u, 1000u, 100000u}) {
        ScratchDir dir;
        const std::string data = random_bytes(bytes, generator);
        dir.write("G.BIN", data);
        ASSERT_EQ(run_krovet(dir, {"-u", "G.BIN", "1g"}).status, 0);
        const std::string section = dir.read("G.001");
        dir.write("G.UUE", section.substr(section.find("\r\n") + 2));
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
    ScratchDir source;
    ScratchDir target;
    const std::string path = source.at("SPARSE.IMG");
    std::string expected;
    {
        std::ofstream file(path, std::ios::binary);
        std::mt19937 generator(3);
        for (int part = 0; part < 3; ++part) {
            const std::string data = random_bytes(300000, generator);
            file.write(data.data(), static_cast<std::streamsize>(data.size()));
            expected += data;
            file.seekp(2 << 20, std::ios::cur);
            expected += std::string(2 << 20, '\0');
        }
    }
    std::filesystem::resize_file(path, expected.size());
    for (const char* size : {"1m", "3m", "1g"}) {
        for (const auto& entry : std::filesystem::directory_iterator(target.path())) std::filesystem::remove(entry);
        ASSERT_EQ(run_krovet(target, {path, size}).status, 0);
        const RunResult rebuilt = run_plivanto(target, {"SPARSE.001"});
        ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
        EXPECT_TRUE(target.read("SPARSE.IMG") == expected) << "sections of " << size;
    }
}

}  // namespace
