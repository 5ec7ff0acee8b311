// Sets whose first header reads as another splitter's: taken as it stands
// and tried by the copy, which reads every header anyway. Where a later
// header, a section past the last or a recovery section shows the set is
// krovet's, the run starts over from the other headers, and its report is
// the one it would have printed had it looked at them first.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::random_bytes;
using fixtures::closing;
using fixtures::opening;
using fixtures::processing;
using fixtures::strip_checks;

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

void cut(const ScratchDir& dir, const std::string& data, const std::vector<std::string>& args)
{
    dir.write("X.BIN", data);
    ASSERT_EQ(run_krovet(dir, args).status, 0);
    fs::remove(dir.at("X.BIN"));
}

RunResult rebuild(const ScratchDir& dir)
{
    RunOptions options;
    options.close_input = true;
    return run_plivanto(dir, {"X.001"}, options);
}

// Later headers of another splitter's set with fewer than five fields:
// the section before gives the offset, and one without field 3 shows no
// "Processing" line.
TEST(PlainSets, LaterHeadersWithFewerFieldsAreReadFieldByField)
{
    struct Case {
        const char* second;
        bool shown;
    };
    for (const Case& c : {Case{"KROVET;OUT.BIN;2;2\r\n", true}, Case{"KROVET;OUT.BIN\r\n", false}}) {
        ScratchDir dir;
        dir.write("A.001", fixtures::section("OUT.BIN", 1, 2, "first payload"));
        const std::string second = std::string(c.second) + "more bytes after the line, of section two";
        dir.write("A.002", second);
        const size_t offset = fixtures::section("OUT.BIN", 1, 2, "").size();
        const std::string expected = "first payload" + second.substr(offset);
        const RunResult result = run_plivanto(dir, {"A.001"});
        EXPECT_EQ(result.status, 0) << c.second << result.out;
        EXPECT_EQ(result.out, opening("OUT.BIN", "2") + processing("A.001") + (c.shown ? processing("A.002") : "") +
                                  closing(static_cast<long long>(expected.size())))
            << c.second;
        EXPECT_EQ(dir.read("OUT.BIN"), expected) << c.second;
    }
}

// A first header of krovet's damaged into another splitter's form: the
// copy meets the sections' own headers and starts over from them, the
// report shown once, as it is for the set whose first header was outvoted
// before anything was read.
TEST(PlainSets, AFirstHeaderThatReadsAsAnotherSplittersIsOutvotedByTheCopy)
{
    const std::string data = random_bytes(3000, 31);
    ScratchDir dir;
    cut(dir, data, {"-r", "1", "X.BIN", "1000"});
    strip_checks(dir, "X.001");
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
    EXPECT_EQ(result.out, opening("X.BIN", "4") + processing("X.001") + processing("X.002") + processing("X.003") +
                              processing("X.004") + fixtures::rule + "\n\nOutput file size : 3000\n" +
                              "Repaired section : X.001 (damaged)\nDone.\n");
}

// One header of krovet's amid another splitter's headers: the set is
// krovet's, and every other header has lost its check values.
TEST(PlainSets, ACheckedHeaderAmidPlainOnesMakesTheSetKrovets)
{
    const std::string data = random_bytes(3000, 32);
    ScratchDir dir;
    cut(dir, data, {"X.BIN", "1000"});
    for (const char* name : {"X.001", "X.002", "X.004"}) strip_checks(dir, name);
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(count_of(result.out, "Output file name : X.BIN\n"), 1u) << result.out;
    EXPECT_EQ(count_of(result.out, "Processing X.001 ...\n"), 1u) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nChecksum error in section : X.001\n\nChecksum error in section : X.002\n"
                                     "\nChecksum error in section : X.004\n"))
        << result.out;
    EXPECT_FALSE(dir.exists("X.BIN"));
}

// A first header that reads as another splitter's, the sections after it
// lost, recovery sections beside it: they tell the set, and rebuild it.
TEST(PlainSets, RecoverySectionsBesideAPlainLookingFirstHeaderTellTheSet)
{
    const std::string data = random_bytes(3000, 33);
    ScratchDir dir;
    cut(dir, data, {"-r", "3", "X.BIN", "1000"});
    strip_checks(dir, "X.001");
    fs::remove(dir.at("X.002"));
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.exists("X.BIN") && dir.read("X.BIN") == data);
    EXPECT_EQ(count_of(result.out, "Output file name : X.BIN\n"), 1u) << result.out;
}

// A krovet section past a plain-looking first header's last: the first
// header's count is damaged, and the other headers tell the set.
TEST(PlainSets, AKrovetSectionPastTheLastMakesTheFirstHeaderSuspect)
{
    const std::string data = random_bytes(3000, 34);
    ScratchDir dir;
    cut(dir, data, {"-r", "1", "X.BIN", "1000"});
    std::string first = dir.read("X.001");
    first.replace(first.find(";1;4;"), 5, ";1;1;");
    dir.write("X.001", first);
    strip_checks(dir, "X.001");
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.exists("X.BIN") && dir.read("X.BIN") == data);
    EXPECT_EQ(count_of(result.out, "Last section : 4\n"), 1u) << result.out;
    EXPECT_EQ(count_of(result.out, "Last section : 1\n"), 0u) << result.out;
}

}  // namespace

namespace {

// A first header that reads as another splitter's and counts no sections,
// a krovet section further on past a gap: the set is krovet's, and its
// first header damaged: never an empty file and "Done.".
TEST(PlainSets, AKrovetSectionPastAGapBeyondACountOfNoneIsFound)
{
    const std::string data = random_bytes(3000, 35);
    ScratchDir dir;
    cut(dir, data, {"X.BIN", "600"});
    std::string first = dir.read("X.001");
    first[0] = '&';
    first[first.find(".BIN")] = '\n';
    dir.write("X.001", first);
    for (const char* name : {"X.002", "X.003"}) fs::remove(dir.at(name));
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.out.find("Done."), std::string::npos) << result.out;
    EXPECT_FALSE(dir.exists("X"));
    EXPECT_FALSE(dir.exists("X.BIN"));
}

}  // namespace

namespace {

// To standard output nothing can be taken back, so there every header is
// looked at first: the report (on standard error) and the bytes are those
// of the run that writes the file, for every way a first header can read
// as another splitter's.
TEST(PlainSets, ToStandardOutputTheReportAndTheBytesAreTheRebuildsOwn)
{
    struct Case {
        const char* name;
        std::vector<std::string> cut;
        std::function<void(const ScratchDir&)> harm;
    };
    const std::vector<Case> cases = {
        {"another splitter's set", {"X.BIN", "1000"},
         [](const ScratchDir& dir) {
             for (const char* name : {"X.001", "X.002", "X.003", "X.004"}) strip_checks(dir, name);
         }},
        {"krovet's first header made another splitter's", {"-r", "1", "X.BIN", "1000"},
         [](const ScratchDir& dir) { strip_checks(dir, "X.001"); }},
        {"the same, the next section lost", {"-r", "3", "X.BIN", "1000"},
         [](const ScratchDir& dir) {
             strip_checks(dir, "X.001");
             fs::remove(dir.at("X.002"));
         }},
        {"a krovet section past the last", {"-r", "1", "X.BIN", "1000"},
         [](const ScratchDir& dir) {
             std::string first = dir.read("X.001");
             first.replace(first.find(";1;4;"), 5, ";1;1;");
             dir.write("X.001", first);
             strip_checks(dir, "X.001");
         }},
    };
    for (const Case& c : cases) {
        const std::string data = random_bytes(3000, 36);
        ScratchDir written;
        ScratchDir streamed;
        for (const ScratchDir* dir : {&written, &streamed}) {
            cut(*dir, data, c.cut);
            c.harm(*dir);
        }
        const std::vector<std::string> before = streamed.names();
        const RunResult file = rebuild(written);
        RunOptions options;
        options.close_input = true;
        const RunResult out = run_plivanto(streamed, {"-c", "X.001"}, options);
        EXPECT_EQ(file.status, 0) << c.name << "\n" << file.out;
        EXPECT_EQ(out.status, 0) << c.name << "\n" << out.err;
        EXPECT_EQ(out.err, file.out) << c.name;
        EXPECT_TRUE(out.out == written.read("X.BIN")) << c.name;
        EXPECT_EQ(streamed.names(), before) << c.name;
    }
}

}  // namespace
