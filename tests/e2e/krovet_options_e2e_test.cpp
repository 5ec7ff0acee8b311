// End-to-end: krovet's command line as getopt_long reads it, the lines
// that named files like options keeping their meaning, every mistake named
// before the usage line, sizes as split takes them, and --name beside a
// file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shared/section.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
using fixtures::PrintTo;  // a case prints as its title

// The report and every file of a cut of `data` as IN.BIN.
struct Cut {
    RunResult result;
    std::map<std::string, std::string> files;
};

Cut cut_in_scratch(const std::string& data, const std::vector<std::string>& args)
{
    ScratchDir dir;
    dir.write("IN.BIN", data);
    Cut cut{run_krovet(dir, args), {}};
    cut.files = files_in(dir);
    return cut;
}

// Clusters, values joined to their option, abbreviations, "--" and other
// spellings of one size: the very cut the options spelled out make.
TEST(KrovetOptions, GetoptsFormsCutAsTheOptionsSpelledOutDo)
{
    const std::string data = random_bytes(30000, 5);
    const Cut reference = cut_in_scratch(data, {"-u", "-r", "2", "--align", "IN.BIN", "10240"});
    ASSERT_EQ(reference.result.status, 0) << reference.result.out;
    ASSERT_EQ(reference.files.count("IN.R02"), 1U);
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"-ur", "2", "--align", "IN.BIN", "10240"},
             {"-ur2", "--al", "IN.BIN", "10240"},
             {"--align", "-r2", "-u", "--", "IN.BIN", "10240"},
             {"-u", "--align", "-r", "2", "IN.BIN", "10k"},
             {"-u", "--align", "-r", "2", "IN.BIN", "10KiB"},
             {"-u", "--align", "-r", "2", "IN.BIN", "0.009765625M"},
         }) {
        const Cut cut = cut_in_scratch(data, args);
        EXPECT_EQ(cut.result.out, reference.result.out) << testing::PrintToString(args);
        EXPECT_EQ(cut.result.status, 0) << testing::PrintToString(args);
        EXPECT_TRUE(cut.files == reference.files) << testing::PrintToString(args);
    }
}

// The options end at the first word that is none, never permuted from
// after FILE, whatever POSIXLY_CORRECT says; after "--" a file whose name
// begins with '-' is cut.
TEST(KrovetOptions, EndAtTheFirstWordThatIsNoneOrAtTwoDashes)
{
    ScratchDir dir;
    dir.write("IN.BIN", "data");
    const std::string refused = "\nUnexpected argument after the section size : -u\n" + krovet_usage;
    RunResult result = run_krovet(dir, {"IN.BIN", "1k", "-u"});
    EXPECT_EQ(result.out, refused);
    EXPECT_EQ(result.status, 1);
    if (!under_wine()) {
        result = run_program("/usr/bin/env", {"POSIXLY_CORRECT=1", KROVET_BINARY, "IN.BIN", "1k", "-u"}, dir.path());
        EXPECT_EQ(result.out, refused);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"});

    dir.write("-u", "dash u");
    result = run_krovet(dir, {"--", "-u", "1k"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(payload_of(dir.read("-u.001")), "dash u");
    dir.write("-r", "dash r");
    result = run_krovet(dir, {"-u", "--", "-r", "1k"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("-r.001").starts_with("KROVET;-r.UUE;1;1;")) << dir.read("-r.001");
}

// Where the words before the last two were options alone, read as they
// always were, the last two are FILE and SIZE: a file named like an option
// is cut as before ("-u" there was always the option, unless given
// already).
TEST(KrovetOptions, LinesThatNamedFilesLikeOptionsKeepTheirMeaning)
{
    struct Case {
        std::vector<std::string> args;
        std::string file;
        bool uuencoded;
    };
    const std::vector<Case> cases = {
        {{"-r", "1k"}, "-r", false},
        {{"--align", "1k"}, "--align", false},
        {{"--name", "1k"}, "--name", false},
        {{"-x.bin", "1k"}, "-x.bin", false},
        {{"--", "1k"}, "--", false},
        {{"-u", "-r", "1k"}, "-r", true},
        {{"-u", "-u", "1k"}, "-u", true},
        {{"-u", "--help", "1k"}, "--help", true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.write(c.file, "data");
        const RunResult result = run_krovet(dir, c.args);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(c.args) << result.out;
        const std::string base = c.file.substr(0, base_name_length(c.file.c_str()));
        const std::string first = dir.exists(base + ".001") ? dir.read(base + ".001") : "";
        const std::string named = c.uuencoded ? base + ".UUE" : c.file;
        EXPECT_TRUE(first.starts_with("KROVET;" + named + ";1;1;")) << testing::PrintToString(c.args) << first;
        if (!c.uuencoded) {
            EXPECT_EQ(payload_of(first), "data");
        }
    }
}

struct Mistake {
    const char* title;
    std::vector<std::string> args;
    std::string problem;  // the line before the usage line
};

class KrovetMistakes : public testing::TestWithParam<Mistake> {};

// One line names what is wrong, then the usage line; getopt_long says
// nothing of its own; nothing is written.
TEST_P(KrovetMistakes, AreNamedBeforeTheUsageLine)
{
    const Mistake& m = GetParam();
    ScratchDir dir;
    dir.write("IN.BIN", "data");
    const RunResult result = run_krovet(dir, m.args);
    EXPECT_EQ(result.out, m.problem + krovet_usage);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KrovetMistakes,
    testing::Values(
        Mistake{"an unknown long option", {"--frob", "IN.BIN", "10k"}, "\nUnknown option : --frob\n"},
        Mistake{"an unknown long option with a value", {"--frob=3", "IN.BIN", "10k"}, "\nUnknown option : --frob\n"},
        Mistake{"an unknown short option", {"-x", "IN.BIN", "10k"}, "\nUnknown option : -x\n"},
        Mistake{"an unknown short option in a cluster", {"-ux", "IN.BIN", "10k"}, "\nUnknown option : -x\n"},
        Mistake{"an unknown option shown safely", {"--\x1b[2J", "IN.BIN", "10k"}, "\nUnknown option : --?[2J\n"},
        Mistake{"an ambiguous abbreviation", {"--n", "X", "IN.BIN", "10k"}, "\nAmbiguous option : --n\n"},
        Mistake{"a value for an option that takes none", {"--align=yes", "IN.BIN", "10k"},
                "\nOption takes no value : --align\n"},
        Mistake{"-r without its count", {"-u", "-r"}, "\nOption needs a value : -r\n"},
        Mistake{"--name without its name", {"-u", "--name"}, "\nOption needs a value : --name\n"},
        Mistake{"an option twice", {"-u", "-u", "IN.BIN", "10k"}, "\nOption given twice : -u\n"},
        Mistake{"a name twice", {"--name", "A", "--name=B", "-", "10k"}, "\nOption given twice : --name\n"},
        Mistake{"no file", {"-u"}, "\nMissing file and section size\n"},
        Mistake{"no size", {"--name", "X", "IN.BIN"}, "\nMissing section size after : IN.BIN\n"},
        Mistake{"a word after the size", {"-r", "1", "IN.BIN", "10k", "--align"},
                "\nUnexpected argument after the section size : --align\n"},
        Mistake{"a size of no known unit", {"IN.BIN", "10QB"}, "\nInvalid section size : 10QB\n"},
        Mistake{"a negative size", {"IN.BIN", "-5"}, "\nInvalid section size : -5\n"},
        Mistake{"a size that rounds down to nothing", {"IN.BIN", "0.5"}, "\nInvalid section size : 0.5\n"},
        Mistake{"a size beyond 64 bits", {"IN.BIN", "16777216T"}, "\nInvalid section size : 16777216T\n"},
        Mistake{"a size of too many digits", {"IN.BIN", "184467440737095516150"},
                "\nInvalid section size : 184467440737095516150\n"}),
    case_name<Mistake>);

// Sizes as split takes them, down to the report; the largest a size can
// be cuts a single section.
TEST(KrovetSizes, AreReadAsSplitReadsThem)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.5k", "1536"},
        {"10KB", "10000"},
        {"10kib", "10240"},
        {"2.5MB", "2500000"},
        {"1T", "1099511627776"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& [size, bytes] : cases) {
        ScratchDir dir;
        dir.write("IN.BIN", random_bytes(5000, 2));
        const RunResult result = run_krovet(dir, {"IN.BIN", size});
        EXPECT_EQ(result.status, 0) << size << result.out;
        EXPECT_NE(result.out.find("\nSection size : " + bytes + "\n"), std::string::npos) << size << result.out;
    }
}

// --name beside a file: the sections a file of that name holding the same
// bytes is cut into, byte for byte, plain, uuencoded, with recovery
// sections and aligned; the report names both; plivanto rebuilds the file
// under that name.
TEST(KrovetName, BesideAFileCutsItAsAFileOfThatName)
{
    const std::string data = random_bytes(20000, 9);
    const std::vector<std::vector<std::string>> cases = {{}, {"-u"}, {"-r", "1"}, {"--align"}};
    for (const std::vector<std::string>& options : cases) {
        const std::string label = testing::PrintToString(options);
        ScratchDir reference;
        reference.write("my_file.bin", data);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"my_file.bin", "9000"});
        const RunResult expected = run_krovet(reference, args);
        ASSERT_EQ(expected.status, 0) << label << expected.out;

        ScratchDir dir;
        dir.write("my file.bin", data);
        args = options;
        args.insert(args.end(), {"--name=my_file.bin", "my file.bin", "9000"});
        const RunResult result = run_krovet(dir, args);
        ASSERT_EQ(result.status, 0) << label << result.out;
        const std::string first_line = "Input file name : my_file.bin\n";
        ASSERT_TRUE(expected.out.starts_with(first_line)) << expected.out;
        EXPECT_EQ(result.out, "Input file name : my_file.bin (my file.bin)\n" + expected.out.substr(first_line.size()))
            << label;
        std::map<std::string, std::string> files = files_in(dir);
        files.erase("my file.bin");
        files["my_file.bin"] = data;
        EXPECT_TRUE(files == files_in(reference)) << label;

        std::filesystem::remove(dir.at("my file.bin"));
        const RunResult rebuilt = run_plivanto(dir, options == std::vector<std::string>{"-u"}
                                                        ? std::vector<std::string>{"-u", "my_file.001"}
                                                        : std::vector<std::string>{"my_file.001"});
        EXPECT_EQ(rebuilt.status, 0) << label << rebuilt.out;
        EXPECT_TRUE(dir.read("my_file.bin") == data) << label;
    }
}

// Its name is held to what it is held to for standard input, with the
// same message.
TEST(KrovetName, BesideAFileIsCheckedAsForStandardInput)
{
    const std::vector<std::vector<std::string>> names = {
        {"--name", "sub/IN.BIN"},
        {"--name", ""},
        {"--name", ".."},
        {"--name", "IN BIN"},
        {"--name", "IN;BIN"},
        {"--name", "IN\x1b.BIN"},
        {"--name", std::string(240, 'L') + ".BIN"},
        {"-u", "--name", std::string(65, 'B') + ".bin"},
        {"-u", "--name", "OUT.UUE"},
    };
    for (const std::vector<std::string>& name : names) {
        const std::string label = testing::PrintToString(name);
        ScratchDir dir;
        dir.write("IN.BIN", "data");
        std::vector<std::string> args = name;
        args.insert(args.end(), {"-", "1k"});
        RunOptions piped;
        piped.input = "data";
        piped.input_from_pipe = true;
        const RunResult from_input = run_krovet(dir, args, piped);
        EXPECT_EQ(from_input.status, 1) << label << from_input.out;
        args = name;
        args.insert(args.end(), {"IN.BIN", "1k"});
        const RunResult from_file = run_krovet(dir, args);
        EXPECT_EQ(from_file.out, from_input.out) << label;
        EXPECT_EQ(from_file.status, 1) << label;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << label;
    }
}

}  // namespace
