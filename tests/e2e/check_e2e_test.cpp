// Section sets damaged the ways sets are damaged in transit, cut by krovet
// and then swapped, mixed, truncated, flipped, converted or lost: the
// combine names each damaged section and ends with status 1, --check says
// what is wrong with each, -u decodes nothing. Sets without check values
// and sound sets print what they always printed.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
using fixtures::PrintTo;  // a case prints as its title
namespace fs = std::filesystem;

std::string text_of(unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < 400) text += "line " + std::to_string(generator() % 100000) + " of the file\n";
    return text.substr(0, 400);
}

std::string name_of(int n)
{
    return "X.00" + std::to_string(n);
}

int cut(const ScratchDir& dir, const std::string& text, bool uuencode)
{
    dir.write("X.TXT", text);
    std::vector<std::string> args{"X.TXT", "150"};
    if (uuencode) args.insert(args.begin(), "-u");
    EXPECT_EQ(run_krovet(dir, args).status, 0);
    fs::remove(dir.at("X.TXT"));
    int count = 0;
    while (dir.exists(name_of(count + 1))) ++count;
    return count;
}

struct Damage {
    const char* title;
    // Damages the set of `last` sections in `dir`.
    std::function<void(const ScratchDir& dir, int last, bool uuencode)> apply;
    // Verdict and detail of each section for --check-tsv, by number; sections
    // not named are "ok".
    std::vector<std::tuple<int, std::string, std::string>> verdicts;
    bool middle_missing = false;
};

const char* const line_end = "its header's line end does not match its payload offset";

// Rewrites a section's header as a splitter without check values writes it.
void without_check_values(const ScratchDir& dir, const std::string& name)
{
    const std::string bytes = dir.read(name);
    const size_t end = bytes.find("\r\n");
    std::string prefix = bytes.substr(0, end);
    while (std::count(prefix.begin(), prefix.end(), ';') > 3) prefix.erase(prefix.rfind(';'));
    prefix += ";";
    // The offset counts its own digits and the CR LF.
    size_t offset = prefix.size() + 3;
    while (std::to_string(offset).size() + prefix.size() + 2 != offset) ++offset;
    dir.write(name, prefix + std::to_string(offset) + "\r\n" + bytes.substr(end + 2));
}

// The header's own check value, as zlib computes it, after `line`.
std::string with_header_check(const std::string& line)
{
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx",
                  ::crc32(0, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
    return line + ";" + crc;
}

// Rewrites a section's header as krovet wrote it before headers checked
// themselves: seven fields, its offset nine bytes shorter.
void as_legacy(const ScratchDir& dir, const std::string& name)
{
    const std::string bytes = dir.read(name);
    const size_t end = bytes.find("\r\n");
    std::string line = bytes.substr(0, end);
    line.erase(line.rfind(';'));
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t semicolon = line.find(';', start);
        fields.push_back(line.substr(start, semicolon - start));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    fields[4] = std::to_string(std::stoul(fields[4]) - 9);
    std::string legacy;
    for (const std::string& field : fields) legacy += (legacy.empty() ? "" : ";") + field;
    dir.write(name, legacy + "\r\n" + bytes.substr(end + 2));
}

void all_as_legacy(const ScratchDir& dir, int last)
{
    for (int n = 1; n <= last; ++n) as_legacy(dir, name_of(n));
}

std::vector<Damage> damages()
{
    return {
        {"sections 2 and 3 swapped",
         [](const ScratchDir& dir, int, bool) {
             fs::rename(dir.at("X.002"), dir.at("swap"));
             fs::rename(dir.at("X.003"), dir.at("X.002"));
             fs::rename(dir.at("swap"), dir.at("X.003"));
         },
         {{2, "foreign", "another section number in its header"}, {3, "foreign", "another section number in its header"}}},
        {"a section from another cut of a file of the same name",
         [](const ScratchDir& dir, int, bool uuencode) {
             ScratchDir other;
             cut(other, text_of(99), uuencode);
             dir.write("X.002", other.read("X.002"));
         },
         {{2, "foreign", "from another cut of the file"}}},
        {"a truncated last section",
         [](const ScratchDir& dir, int last, bool) {
             const std::string bytes = dir.read(name_of(last));
             dir.write(name_of(last), bytes.substr(0, bytes.size() - 10));
         },
         {{-1, "damaged", "its payload does not match its check value"}}},
        {"a truncated middle section",
         [](const ScratchDir& dir, int, bool) {
             const std::string bytes = dir.read("X.002");
             dir.write("X.002", bytes.substr(0, bytes.size() - 10));
         },
         {{2, "foreign", "shorter than the first section"}}},
        {"one flipped byte",
         [](const ScratchDir& dir, int, bool) {
             std::string bytes = dir.read("X.002");
             bytes[60] ^= 0x20;
             dir.write("X.002", bytes);
         },
         {{2, "damaged", "its payload does not match its check value"}}},
        // The sections after it carry their own check values: their length
        // beside a longer first section says nothing against them.
        {"a mail footer appended to section 1",
         [](const ScratchDir& dir, int, bool) { dir.write("X.001", dir.read("X.001") + "\n-- \nSent from my phone\n"); },
         {{1, "damaged", "its payload does not match its check value"}}},
        {"a set converted to CR LF",
         [](const ScratchDir& dir, int last, bool) {
             for (int n = 1; n <= last; ++n) dir.write(name_of(n), crlf(dir.read(name_of(n))));
         },
         {{0, "foreign", line_end}}},
        {"a missing middle section", [](const ScratchDir& dir, int, bool) { fs::remove(dir.at("X.002")); },
         {{2, "missing", ""}}, true},
        // Its payload intact, its header rewritten as another splitter's.
        {"a header that lost its check values",
         [](const ScratchDir& dir, int, bool) { without_check_values(dir, "X.002"); },
         {{2, "damaged", "its header has lost its check values"}}},
        {"the first header lost its check values",
         [](const ScratchDir& dir, int, bool) { without_check_values(dir, "X.001"); },
         {{1, "damaged", "its header has lost its check values"}}},
        {"a header rewritten with LF",
         [](const ScratchDir& dir, int, bool) {
             std::string bytes = dir.read("X.003");
             bytes.erase(bytes.find("\r\n"), 1);
             dir.write("X.003", bytes);
         },
         {{3, "foreign", line_end}}},
    };
}

// The verdict and detail the damage gives section `n`: `all` (number 0)
// applies one to every section, -1 to the last.
std::pair<std::string, std::string> verdict_of(const Damage& d, int n, int last)
{
    std::pair<std::string, std::string> verdict{"ok", ""};
    for (const auto& [number, v, why] : d.verdicts) {
        if (number == n || number == 0 || (number == -1 && n == last)) verdict = {v, why};
    }
    return verdict;
}

// What --check-tsv prints for the damaged set, and its last row: the counts
// as the rows count them.
std::pair<std::string, std::string> expected_tsv(const ScratchDir& dir, const Damage& d, int last, bool uuencode)
{
    std::string tsv = "section\tfile\tpayload_bytes\tverdict\tdetail\n";
    std::map<std::string, int> counts;
    for (int n = 1; n <= last; ++n) {
        const auto [verdict, detail] = verdict_of(d, n, last);
        ++counts[verdict];
        if (verdict == "missing") {
            tsv += std::to_string(n) + "\t\t\tmissing\t\n";
            continue;
        }
        const std::string bytes = dir.read(name_of(n));
        const size_t offset = std::stoul(bytes.substr(bytes.find(';', bytes.find(';', bytes.find(';', bytes.find(';') + 1) + 1) + 1) + 1));
        tsv += std::to_string(n) + "\t" + name_of(n) + "\t" + std::to_string(bytes.size() - offset) + "\t" + verdict + "\t" +
               detail + "\n";
    }
    if (uuencode) {
        tsv += counts["missing"] > 0 ? "text\t\t\tdamaged\tnot checked: sections are missing\n" : "";
    }
    std::string summary = "summary\t\t\tlost\tsections=" + std::to_string(last);
    for (const char* verdict : {"ok", "damaged", "missing", "foreign", "unverified"}) {
        summary += std::string(" ") + verdict + "=" + std::to_string(counts[verdict]);
    }
    return {tsv, summary + " recovery=0 recovery_ok=0 cause=sections\n"};
}

class DamagedSet : public testing::TestWithParam<Damage> {};

TEST_P(DamagedSet, IsNamedSectionBySectionAndNeverDone)
{
    const Damage& d = GetParam();
    for (const bool uuencode : {false, true}) {
        ScratchDir dir;
        const int last = cut(dir, text_of(7), uuencode);
        ASSERT_GE(last, 4);
        d.apply(dir, last, uuencode);
        const std::string name = uuencode ? "X.UUE" : "X.TXT";
        const std::string where = uuencode ? "with -u" : "plain";

        // --check: one row per section, a summary, status 1; nothing written.
        const std::vector<std::string> before = dir.names();
        std::vector<std::string> args{"--check-tsv", "X.001"};
        if (uuencode) args.insert(args.begin() + 1, "-u");
        RunResult result = run_plivanto(dir, args);
        const auto [tsv, summary] = expected_tsv(dir, d, last, uuencode);
        EXPECT_TRUE(result.out.starts_with(tsv)) << where << "\n" << result.out << "\nwanted\n" << tsv;
        EXPECT_TRUE(result.out.ends_with("\n" + summary)) << where << "\n" << result.out;
        EXPECT_EQ(result.status, 1) << where;
        EXPECT_EQ(dir.names(), before) << where;

        // The combine: every section copied, the size report, then one line
        // per damaged section in place of "Done.".
        args = uuencode ? std::vector<std::string>{"-u", "X.001"} : std::vector<std::string>{"X.001"};
        result = run_plivanto(dir, args);
        EXPECT_EQ(result.status, 1) << where;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find("Done"), std::string::npos) << where << "\n" << result.out;
        if (d.middle_missing) {
            EXPECT_TRUE(result.out.ends_with("\nError reading file : X.002. Program terminated.\n")) << result.out;
        } else {
            std::string lines;
            for (int n = 1; n <= last; ++n) {
                if (verdict_of(d, n, last).first != "ok") lines += "\nChecksum error in section : " + name_of(n) + "\n";
            }
            EXPECT_NE(result.out.find("\nOutput file size : "), std::string::npos) << where;
            EXPECT_TRUE(result.out.ends_with("\n" + lines)) << where << "\n" << result.out;
            // A damaged rebuild is not kept.
            EXPECT_FALSE(dir.exists(name)) << where;
            EXPECT_EQ(dir.names(), before) << where;
        }
        EXPECT_FALSE(dir.exists("X.TXT") && uuencode) << "nothing is decoded";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedSet, testing::ValuesIn(damages()), case_name<Damage>);

// Puts `last` in place of the one-digit last section of X.001's header.
void with_first_last(const ScratchDir& dir, const std::string& last)
{
    std::string bytes = dir.read("X.001");
    const size_t at = bytes.find(';', bytes.find(";1;") + 1) + 1;
    ASSERT_EQ(bytes[at + 1], ';') << "a set of fewer than ten sections";
    bytes.replace(at, 1, last);
    dir.write("X.001", bytes);
}

void expect_check_summary(const ScratchDir& dir, const std::string& summary)
{
    const RunResult result = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_TRUE(result.out.ends_with("\n" + summary + "\n")) << result.out;
    EXPECT_EQ(result.status, 1);
}

// The first header's last section one digit off, down to 1: its header no
// longer holds, so the set's name and count come from the others, and the
// first is named.
TEST(DamagedFirstHeader, ItsCountIsOutvotedByTheHeadersThatHold)
{
    ScratchDir dir;
    const int last = cut(dir, text_of(7), false);
    with_first_last(dir, "1");
    const RunResult result = run_plivanto(dir, {"X.001"});
    std::string report = opening("X.TXT", std::to_string(last));
    for (int n = 1; n <= last; ++n) report += processing(name_of(n));
    EXPECT_TRUE(result.out.starts_with(report)) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nChecksum error in section : X.001\n")) << result.out;
    EXPECT_EQ(result.status, 1);
    const RunResult check = run_plivanto(dir, {"--check-tsv", "X.001"});
    EXPECT_NE(check.out.find("\n1\tX.001\t102\tdamaged\tits header is damaged\n2\tX.002\t102\tok\t\n"),
              std::string::npos)
        << check.out;
    expect_check_summary(dir, std::to_string(last) + " sections: 0 missing, 1 damaged, 0 foreign: X.TXT would not be "
                                                     "the original.");
}

// A sound shorter cut in a directory that still holds the later sections
// of an older, longer cut of the same file: the old section that follows
// on is of another set, and no alarm.
TEST(ShorterRecut, BesideAnOlderLongerCutIsSound)
{
    for (const bool legacy : {false, true}) {
        ScratchDir dir;
        ScratchDir older;
        const std::string text = text_of(7);
        const int old_last = cut(older, text, false);
        ASSERT_GE(old_last, 3);
        if (legacy) all_as_legacy(older, old_last);
        const std::string shorter = text.substr(0, 2 * 100);  // two full payloads of 100 bytes
        ASSERT_EQ(cut(dir, shorter, false), 2);
        // krovet replaces the whole older set it finds: the older cut's
        // later sections arrive beside the new ones some other way.
        for (int n = 3; n <= old_last; ++n) dir.write(name_of(n), older.read(name_of(n)));
        if (legacy) {
            as_legacy(dir, "X.001");
            as_legacy(dir, "X.002");
        }
        // Both new sections are full: the cut ends on a section boundary.
        ASSERT_NE(dir.read("X.002").find(legacy ? ";2;2;" : ";2;2;"), std::string::npos);
        const RunResult check = run_plivanto(dir, {"--check", "X.001"});
        EXPECT_EQ(check.status, 0) << check.out;
        const RunResult result = run_plivanto(dir, {"X.001"});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(result.out.ends_with("\nDone.\n")) << result.out;
        EXPECT_EQ(dir.read("X.TXT"), shorter) << (legacy ? "legacy" : "checked headers");
    }
}

// A section without check values read before the first that has them is
// named as it was read, typed at the prompt too.
TEST(DamagedFirstHeader, ASectionTypedAtThePromptIsNamedAsTyped)
{
    ScratchDir dir;
    cut(dir, text_of(7), false);
    without_check_values(dir, "X.001");
    fs::rename(dir.at("X.001"), dir.at("X.XYZ"));
    const RunResult result = run_plivanto(dir, {"X.XYZ"}, typing("X.XYZ\n"));
    EXPECT_TRUE(result.out.ends_with("\nChecksum error in section : X.XYZ\n")) << result.out;
    EXPECT_EQ(result.status, 1);
}

// One byte of the first header's last-section number lost: with headers
// that check themselves, the others name the set; in a set cut before
// they did, a set with check values still holds at least one section, so
// this is no empty file.
TEST(DamagedFirstHeader, WithoutALastSectionIsNeverAnEmptyFileDone)
{
    ScratchDir dir;
    const int last = cut(dir, text_of(7), false);
    with_first_last(dir, "x");
    RunResult result = run_plivanto(dir, {"X.001"});
    EXPECT_TRUE(result.out.starts_with(opening("X.TXT", std::to_string(last)))) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nChecksum error in section : X.001\n")) << result.out;
    EXPECT_EQ(result.status, 1);

    all_as_legacy(dir, last);
    result = run_plivanto(dir, {"X.001"});
    EXPECT_EQ(result.out, opening("X.TXT", "0") + rule + "\n\nOutput file size : 0\n\nChecksum error in section : X.001\n");
    EXPECT_EQ(result.status, 1);
    expect_check_summary(dir, "No sections: the first section's header is damaged; X.TXT would not be the original.");
}

// A header's count of two thousand million sections: a long run of missing
// sections is one line, up to the next section the directory holds, so
// neither the count nor a far-numbered entry makes the report endless.
TEST(CheckedCount, ALongRunOfMissingSectionsIsOneLine)
{
    ScratchDir dir;
    dir.write("A.001", section("OUT", 1, 2147483647, "abc"));
    dir.write("A.003", section("OUT", 3, 2147483647, "ghi"));
    dir.make_dir("A.2000000000");
    RunResult result = run_plivanto(dir, {"--check-tsv", "A.001"});
    EXPECT_EQ(result.out, "section\tfile\tpayload_bytes\tverdict\tdetail\n"
                          "1\tA.001\t3\tunverified\t\n2\t\t\tmissing\t\n3\tA.003\t3\tunverified\t\n"
                          "4-1999999999\t\t\tmissing\ta run of 1999999996 sections\n"
                          "2000000000-2147483647\t\t\tmissing\ta run of 147483648 sections\n"
                          "summary\t\t\tlost\tsections=2147483647 ok=0 damaged=0 missing=2147483645 foreign=0 "
                          "unverified=2 recovery=0 recovery_ok=0 cause=sections\n");
    EXPECT_EQ(result.status, 1);
    // Runs of up to 100 keep a line each; one of 101 is one line.
    for (const int last : {101, 102}) {
        ScratchDir small;
        small.write("B.001", section("OUT", 1, last, "abc"));
        result = run_plivanto(small, {"--check-tsv", "B.001"});
        const bool folded = last == 102;
        EXPECT_EQ(result.out.find("\n2-" + std::to_string(last) + "\t") != std::string::npos, folded) << result.out;
        EXPECT_EQ(result.out.find("\n" + std::to_string(last) + "\t\t\tmissing\t\n") != std::string::npos, !folded);
    }
}

// --check -u follows a begin line as the decoder does: 78 characters and
// CR LF decode; 79 and LF, or 78, a CR and more, are refused.
TEST(CheckedText, ABeginLineIsTakenAsTheDecoderTakesIt)
{
    const std::string body = "#86)C\n`\nend\n";
    for (const auto& [begin, row] :
         {std::pair<std::string, std::string>{"begin 644 " + std::string(68, 'n') + "\r\n", "text\t\t\tok\t\n"},
          {"begin 644 " + std::string(69, 'n') + "\n",
           "text\t\t\tdamaged\tits begin line is too long (over 78 characters)\n"},
          {"begin 644 " + std::string(68, 'n') + "\rX\n",
           "text\t\t\tdamaged\tits begin line is too long (over 78 characters)\n"}}) {
        ScratchDir dir;
        write_sections(dir, "B", "B.UUE", begin + body, 2);
        const RunResult result = run_plivanto(dir, {"--check-tsv", "-u", "B.001"});
        EXPECT_NE(result.out.find("\n" + row), std::string::npos) << result.out;
    }
}

// --check approves nothing the rebuild would refuse to create.
TEST(CheckedName, ThatTheRebuildRefusesIsRefusedToo)
{
    for (const auto& [name, shown] : {std::pair<std::string, std::string>{"OUT\x1b[31m", "OUT?[31m"}, {".", "."},
                                      {"sub/", "sub/"}}) {
        ScratchDir dir;
        dir.write("A.001", section(name, 1, 1, "abc"));
        const RunResult check = run_plivanto(dir, {"--check", "A.001"});
        EXPECT_TRUE(check.out.ends_with("\n" + shown + " would be refused: not a name plivanto creates.\n")) << check.out;
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(run_plivanto(dir, {"A.001"}).out, "\nError writing file : " + shown + "\n") << shown;
    }
}

// Nor a name that is one of the set's own files: the header's output name,
// or with -u a begin line naming a section or the rebuilt file itself.
TEST(CheckedName, OfTheSetsOwnFilesIsRefusedAsTheRunRefusesIt)
{
    {
        ScratchDir dir;
        write_sections(dir, "A", "A.002", "abcdef", 2);
        const RunResult check = run_plivanto(dir, {"--check", "A.001"});
        EXPECT_TRUE(check.out.ends_with("\nA.002 would be refused: not a name plivanto creates.\n")) << check.out;
        EXPECT_EQ(check.status, 1);
        const RunResult run = run_plivanto(dir, {"A.001"});
        EXPECT_EQ(run.out, opening("A.002", "2") + "\nError writing file : A.002\n");
        EXPECT_EQ(run.status, 1);
    }
    for (const std::string name : {"B.002", "B.UUE"}) {
        ScratchDir dir;
        write_sections(dir, "B", "B.UUE", "begin 644 " + name + "\n#86)C\n`\nend\n", 2);
        const std::string section = dir.read("B.002");
        const RunResult check = run_plivanto(dir, {"--check-tsv", "-u", "B.001"});
        EXPECT_NE(check.out.find("\ntext\t\t\tdamaged\tits begin line names the rebuilt file or a section\n"),
                  std::string::npos)
            << check.out;
        EXPECT_EQ(check.status, 1);
        const RunResult run = run_plivanto(dir, {"-u", "B.001"});
        EXPECT_TRUE(run.out.ends_with("\nError writing file : " + name + "\n")) << run.out;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(dir.read("B.002"), section);
    }
}

// A header that ends in LF alone, its offset counting that one byte, is
// sound: the payload starts where the header says. (The last section: any
// other would be a byte shorter than the first, as krovet never cuts.)
TEST(SoundSet, AHeaderEndingInLfAloneChecksOut)
{
    ScratchDir dir;
    const int last = cut(dir, text_of(7), false);
    std::string bytes = dir.read(name_of(last));
    const size_t end = bytes.find("\r\n");
    std::string line = bytes.substr(0, end);
    line.erase(line.rfind(';'));  // the header's own check value, made anew below
    const size_t field = line.rfind(';', line.rfind(';', line.rfind(';') - 1) - 1) + 1;
    const size_t rest = line.find(';', field);
    ASSERT_EQ(std::stoul(line.substr(field)), end + 2);
    line = line.substr(0, field) + std::to_string(end + 1) + line.substr(rest);
    dir.write(name_of(last), with_header_check(line) + "\n" + bytes.substr(end + 2));
    RunResult result = run_plivanto(dir, {"--check-tsv", "X.001"});
    EXPECT_NE(result.out.find("\n" + std::to_string(last) + "\tX.00" + std::to_string(last) + "\t94\tok\t\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.status, 0);
    result = run_plivanto(dir, {"X.001"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("X.TXT"), text_of(7));
}

TEST(SoundSet, ChecksOutAndRebuildsWithTheUsualReport)
{
    ScratchDir dir;
    const std::string text = text_of(7);
    const int last = cut(dir, text, false);
    RunResult result = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.starts_with("Checking X.001 : X.TXT, last section " + std::to_string(last) + "\n\n"));
    EXPECT_NE(result.out.find("\n     1  X.001                       102 bytes  ok\n"), std::string::npos) << result.out;
    EXPECT_FALSE(dir.exists("X.TXT"));

    result = run_plivanto(dir, {"X.001"});
    std::string report = opening("X.TXT", std::to_string(last));
    for (int n = 1; n <= last; ++n) report += processing(name_of(n));
    EXPECT_EQ(result.out, report + closing(static_cast<long long>(text.size())));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("X.TXT"), text);

    // The last header's running value is the file's CRC-32 as Python's
    // zlib computes it, and --check prints it.
    dir.write("crc.py", "import zlib\nprint('%08x' % zlib.crc32(open('X.TXT', 'rb').read()))\n");
    const RunResult python = run_program("/usr/bin/env", {"python3", "crc.py"}, dir.path());
    ASSERT_EQ(python.status, 0) << python.err;
    const std::string crc = python.out.substr(0, 8);
    const std::string header = dir.read(name_of(last));
    EXPECT_EQ(header.substr(header.find("\r\n") - 17, 8), crc);  // before the header's own
    result = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_TRUE(result.out.ends_with("ok: X.TXT will be rebuilt exactly (CRC-32 " + crc + ").\n")) << result.out;
}

TEST(SoundSet, RandomFilesHaveTheCrcAnOutsideToolComputes)
{
    std::mt19937 generator(41);
    for (const size_t size : {0u, 1u, 1000u, 100000u, 3000001u}) {
        ScratchDir dir;
        const std::string data = random_bytes(size, generator);
        dir.write("R.BIN", data);
        ASSERT_EQ(run_krovet(dir, {"R.BIN", "64k"}).status, 0);
        dir.write("crc.py", "import zlib\nprint('%08x' % zlib.crc32(open('R.BIN', 'rb').read()))\n");
        const RunResult python = run_program("/usr/bin/env", {"python3", "crc.py"}, dir.path());
        const RunResult check = run_plivanto(dir, {"--check", "R.001"});
        EXPECT_TRUE(check.out.ends_with("(CRC-32 " + python.out.substr(0, 8) + ").\n")) << size << check.out;
        EXPECT_EQ(check.status, 0);
    }
}

// The row --check prints for `name`.
std::string row_of(const std::string& report, const std::string& name)
{
    const size_t at = report.find("  " + name + " ");
    if (at == std::string::npos) return "";
    const size_t start = report.rfind('\n', at) + 1;
    return report.substr(start, report.find('\n', at) - start);
}

// A payload of several megabytes is read in slices of 8 MiB on several
// threads (in one read on Windows): a byte changed in any slice, or either
// side of where two meet, is found, and the rest of the set still checks.
TEST(LargeSection, AByteChangedAnywhereInItsPayloadIsFound)
{
    constexpr size_t MiB = size_t{1} << 20;
    std::mt19937 generator(42);
    const std::string data = random_bytes(20 * MiB + 5, generator);
    for (const char* layout : {"--align", "--no-align"}) {
        ScratchDir dir;
        dir.write("R.BIN", data);
        ASSERT_EQ(run_krovet(dir, {layout, "R.BIN", "17m"}).status, 0) << layout;
        const std::string sound = dir.read("R.001");
        RunResult check = run_plivanto(dir, {"--check", "R.001"});
        EXPECT_EQ(check.status, 0) << layout << "\n" << check.out;
        EXPECT_TRUE(row_of(check.out, "R.001").ends_with("ok")) << layout << "\n" << check.out;

        // Field 5: where the payload starts (after the fill, in an aligned set).
        size_t field = 0;
        for (int k = 0; k < 4; ++k) field = sound.find(';', field) + 1;
        const size_t payload = std::stoul(sound.substr(field));
        for (const size_t at : {size_t{0}, 8 * MiB - 1, 8 * MiB, 16 * MiB + 3, sound.size() - payload - 1}) {
            const std::string where = std::string(layout) + ", byte " + std::to_string(at);
            std::string damaged = sound;
            damaged[payload + at] ^= 0x40;
            dir.write("R.001", damaged);
            check = run_plivanto(dir, {"--check", "R.001"});
            EXPECT_EQ(check.status, 1) << where << "\n" << check.out;
            EXPECT_TRUE(row_of(check.out, "R.001").ends_with("damaged (its payload does not match its check value)"))
                << where << "\n" << check.out;
            EXPECT_TRUE(row_of(check.out, "R.002").ends_with("ok")) << where << "\n" << check.out;
        }
    }
}

// A payload of more than 128 MiB is read 128 MiB at a time, so that the
// meter moves within it: a byte changed either side of where two steps
// meet, or in the last bytes read after them, is found as anywhere else.
TEST(LargeSection, AByteChangedEitherSideOfAStepIsFound)
{
    constexpr uint64_t MiB = uint64_t{1} << 20;
    ScratchDir dir;
    dir.write("S.BIN", "");
    fs::resize_file(dir.at("S.BIN"), 280 * MiB + 7);
    ASSERT_EQ(run_krovet(dir, {"S.BIN", "300m"}).status, 0);
    fs::remove(dir.at("S.BIN"));
    std::string header;
    std::getline(std::ifstream(dir.at("S.001"), std::ios::binary), header);
    size_t field = 0;
    for (int k = 0; k < 4; ++k) field = header.find(';', field) + 1;
    const uint64_t payload = std::stoull(header.substr(field));
    EXPECT_EQ(run_plivanto(dir, {"--check", "S.001"}).status, 0);
    for (const uint64_t at : {128 * MiB - 1, 128 * MiB, 256 * MiB + 3, 280 * MiB + 6}) {
        const auto flip = [&] {
            std::fstream file(dir.at("S.001"), std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(static_cast<std::streamoff>(payload + at));
            const int byte = file.get();
            file.seekp(static_cast<std::streamoff>(payload + at));
            file.put(static_cast<char>(byte ^ 0x40));
        };
        flip();
        const RunResult check = run_plivanto(dir, {"--check-tsv", "S.001"});
        EXPECT_NE(check.out.find("\n1\tS.001\t" + std::to_string(280 * MiB + 7) +
                                 "\tdamaged\tits payload does not match its check value\n"),
                  std::string::npos)
            << at << "\n" << check.out;
        EXPECT_EQ(check.status, 1) << at;
        flip();
    }
}

TEST(UncheckedSet, IsCopiedAsAlwaysAndCheckedAsUnverified)
{
    ScratchDir dir;
    write_sections(dir, "A", "OUT", "abcdef", 2);
    RunResult result = run_plivanto(dir, {"--check-tsv", "A.001"});
    EXPECT_EQ(result.out,
              "section\tfile\tpayload_bytes\tverdict\tdetail\n1\tA.001\t3\tunverified\t\n2\tA.002\t3\tunverified\t\n"
              "summary\t\t\twhole\tsections=2 ok=0 damaged=0 missing=0 foreign=0 unverified=2 recovery=0 recovery_ok=0\n");
    EXPECT_EQ(result.status, 0);
    result = run_plivanto(dir, {"A.001"});
    EXPECT_EQ(result.out, opening("OUT", "2") + processing("A.001") + processing("A.002") + closing(6));
}

TEST(CheckOption, UuencodedTextThatWouldNotDecodeIsReported)
{
    struct Text {
        std::string text;
        std::string problem;
    };
    for (const Text& t : {Text{"no begin here\n", "no begin line"}, Text{"begin 644 x\n#86)C\n", "the text ends inside the body"},
                          Text{"begin 644 x\n#86)C\n`\nfin\n", "no end line"}, Text{"begin 644 x\n#86)C\n`\nend\n", ""}}) {
        ScratchDir dir;
        write_sections(dir, "B", "B.UUE", t.text, 2);
        const RunResult result = run_plivanto(dir, {"--check-tsv", "-u", "B.001"});
        EXPECT_NE(result.out.find(t.problem.empty() ? "\ntext\t\t\tok\t\n" : "\ntext\t\t\tdamaged\t" + t.problem + "\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.status, t.problem.empty() ? 0 : 1);
    }
}

// The reports for scripts from the programs as built here (under wine too,
// the Windows programs): a folder named in UTF-8, one section lost, read by
// Python's csv and json modules. (check_reports_test.py has the table of
// names and sets.)
TEST(ScriptReports, ReadByPythonAsTheyAreWritten)
{
    ScratchDir dir;
    const std::string folder = "p\xc3\xa4" "ckchen \xce\xa9";
    dir.make_dir(folder);
    std::mt19937 generator(28);
    dir.write(folder + "/T.BIN", random_bytes(3000, generator));
    ASSERT_EQ(run_program(KROVET_BINARY, {"-r", "1", "T.BIN", "1000"}, dir.at(folder)).status, 0);
    fs::remove(dir.at(folder + "/T.BIN"));
    fs::remove(dir.at(folder + "/T.002"));
    const RunResult tsv = run_plivanto(dir, {"--check-tsv", folder + "/T.001"});
    const RunResult json = run_plivanto(dir, {"--check-json", folder + "/T.001"});
    EXPECT_EQ(tsv.status, 2) << tsv.out;
    EXPECT_EQ(json.status, 2) << json.out;
    dir.write("report.tsv", tsv.out);
    dir.write("report.json", json.out);
    dir.write("read.py",
              "import csv, json\n"
              "rows = list(csv.reader(open('report.tsv', encoding='utf-8', newline=''), delimiter='\\t',\n"
              "                       quoting=csv.QUOTE_NONE))\n"
              "document = json.load(open('report.json', encoding='utf-8'))\n"
              "assert all(len(row) == 5 for row in rows), rows\n"
              "assert rows[-1][:4] == ['summary', '', '', 'repairable'], rows[-1]\n"
              "assert 'missing=1 ' in rows[-1][4] and 'recovery_ok=1' in rows[-1][4], rows[-1]\n"
              "assert document['summary']['verdict'] == 'repairable' and document['summary']['missing'] == 1\n"
              "assert [row[1] for row in rows[1:-1]] == [row['file'] or '' for row in document['rows']]\n"
              "assert document['rows'][0]['file'] == 'p\\u00e4ckchen \\u03a9/T.001', document['rows'][0]\n"
              "assert document['first_section'] == document['rows'][0]['file']\n"
              "print('read')\n");
    const RunResult python = run_program("/usr/bin/env", {"python3", "read.py"}, dir.path());
    EXPECT_EQ(python.out, "read\n") << python.err << tsv.out << json.out;
}

TEST(Options, HelpAndVersionAsFirstArgumentsOnly)
{
    ScratchDir dir;
    // --help is -h's text with the options added since v1.0 before the
    // usage line (help_e2e_test.cpp has its every byte).
    const auto longer_help = [](const RunResult& help, const RunResult& short_help, const RunResult& usage) {
        const std::string text = short_help.out.substr(0, short_help.out.size() - usage.out.size());
        return help.out.size() > short_help.out.size() && help.out.starts_with(text) && help.out.ends_with(usage.out);
    };
    RunResult help = run_plivanto(dir, {"--help"});
    EXPECT_TRUE(longer_help(help, run_plivanto(dir, {"-h"}), run_plivanto(dir, {}))) << help.out;
    EXPECT_EQ(help.status, 0);
    RunResult version = run_plivanto(dir, {"--version"});
    EXPECT_EQ(version.out, "plivanto " PLIVANTO_VERSION "\n");
    EXPECT_EQ(version.status, 0);
    version = run_krovet(dir, {"--version"});
    EXPECT_EQ(version.out, "krovet " PLIVANTO_VERSION "\n");
    help = run_krovet(dir, {"--help"});
    EXPECT_TRUE(longer_help(help, run_krovet(dir, {"-h"}), run_krovet(dir, {}))) << help.out;
    // Anywhere else they are section names, as every other unknown text.
    EXPECT_EQ(run_plivanto(dir, {"-U"}).out, "\nError reading file : -U\n");
    EXPECT_EQ(run_plivanto(dir, {"-u", "--version"}).out, "\nError reading file : --version\n");
}

}  // namespace
