// Sets cut with recovery sections, then damaged: up to N lost or damaged
// sections of a group are rebuilt and the run ends with the original and
// status 0; beyond that the run names what it cannot rebuild, status 1,
// never "Done."; --check says 2 where the rebuild would repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/case_title.h"
#include "support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title

std::string random_text(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(generator());
    return text;
}

// Cuts `data` as X.BIN into sections of `size` with `recovery` recovery
// sections a group; returns the names written, data sections first.
std::vector<std::string> cut(const ScratchDir& dir, const std::string& data, const std::string& size, int recovery,
                             bool uuencode = false)
{
    dir.write("X.BIN", data);
    std::vector<std::string> args{"-r", std::to_string(recovery), "X.BIN", size};
    if (uuencode) args.insert(args.begin(), "-u");
    const RunResult result = run_krovet(dir, args);
    EXPECT_EQ(result.status, 0) << result.out;
    fs::remove(dir.at("X.BIN"));
    return dir.names();
}

bool is_recovery(const std::string& name)
{
    return name.find(".R") != std::string::npos;
}

enum class Harm { missing, flipped, truncated };

void harm(const ScratchDir& dir, const std::string& name, Harm how)
{
    std::string bytes = dir.read(name);
    switch (how) {
    case Harm::missing: fs::remove(dir.at(name)); return;
    case Harm::flipped: bytes[bytes.size() - 7] ^= 0x10; break;
    case Harm::truncated: bytes.resize(bytes.size() - 5); break;
    }
    dir.write(name, bytes);
}

RunResult rebuild(const ScratchDir& dir, const std::string& first = "X.001")
{
    RunOptions options;
    options.close_input = true;  // the end of the input: rebuild what is missing
    return run_plivanto(dir, {first}, options);
}

// Every pattern of up to two harmed files of a set of six data sections and
// two recovery sections, the short last section and the recovery sections
// among them, each harm of each kind.
TEST(Recovery, EveryPatternWithinTheGuaranteeGivesTheOriginal)
{
    const std::string data = random_text(6 * 900 - 300, 1);
    ScratchDir model;
    const std::vector<std::string> files = cut(model, data, "1000", 2);
    ASSERT_EQ(std::count_if(files.begin(), files.end(), is_recovery), 2) << testing::PrintToString(files);
    for (size_t a = 0; a < files.size(); ++a) {
        for (size_t b = a; b < files.size(); ++b) {
            for (const Harm how : {Harm::missing, Harm::flipped, Harm::truncated}) {
                ScratchDir dir;
                for (const std::string& name : files) dir.write(name, model.read(name));
                harm(dir, files[a], how);
                if (b != a) harm(dir, files[b], how == Harm::missing ? Harm::flipped : Harm::missing);
                const std::string where = files[a] + " and " + files[b] + ", harm " + std::to_string(static_cast<int>(how));
                if (!dir.exists("X.001")) {
                    // The set is named by a recovery section, then.
                    const std::string any = dir.exists("X.R01") ? "X.R01" : "X.R02";
                    const RunResult result = rebuild(dir, any);
                    EXPECT_EQ(result.status, 0) << where << "\n" << result.out;
                    EXPECT_TRUE(dir.read("X.BIN") == data) << where;
                    continue;
                }
                const RunResult check = run_plivanto(dir, {"--check", "X.001"});
                const bool data_harmed = !is_recovery(files[a]) || !is_recovery(files[b]);
                EXPECT_EQ(check.status, data_harmed ? 2 : 0) << where << "\n" << check.out;
                const RunResult result = rebuild(dir);
                EXPECT_EQ(result.status, 0) << where << "\n" << result.out;
                EXPECT_TRUE(result.out.ends_with("\nDone.\n")) << where << "\n" << result.out;
                EXPECT_TRUE(dir.read("X.BIN") == data) << where;
                for (const std::string& name : {files[a], files[b]}) {
                    if (is_recovery(name)) continue;
                    EXPECT_NE(result.out.find("Repaired section : " + name + " ("), std::string::npos) << where;
                }
            }
        }
    }
}

// Three data sections lost from a group with two recovery sections: the
// run cannot repair, says so, and ends with status 1.
TEST(Recovery, BeyondTheGuaranteeIsNeverDone)
{
    const std::string data = random_text(6 * 900 - 300, 2);
    ScratchDir dir;
    cut(dir, data, "1000", 2);
    for (const char* name : {"X.002", "X.004", "X.005"}) harm(dir, name, Harm::flipped);
    const std::vector<std::string> before = dir.names();
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_EQ(check.status, 1) << check.out;
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.out.find("Done"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nToo few recovery sections : 3 lost or damaged, 2 to rebuild them from\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(dir.names(), before);
}

// Damage in different slices of more sections than there are recovery
// sections: each row of slices is rebuilt on its own.
TEST(Recovery, DamageInDifferentSlicesIsRepairedRowByRow)
{
    const std::string data = random_text(4 * 200000, 3);
    ScratchDir dir;
    cut(dir, data, "200100", 1);
    // One byte in each data section, each in another 64 KiB slice.
    for (int n = 1; n <= 4; ++n) {
        const std::string name = "X.00" + std::to_string(n);
        std::string bytes = dir.read(name);
        bytes[bytes.size() - 1 - static_cast<size_t>(n - 1) * 65536] ^= 0x01;
        dir.write(name, bytes);
    }
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
}

// Nobody is asked for what the recovery sections rebuild: only where they
// do not suffice for every section not found does the prompt come, and
// there an empty answer rebuilds the one asked for and a typed path is read.
struct PromptCase {
    const char* title;
    int recovery;                      // recovery sections a group (0: none)
    std::vector<const char*> missing;  // removed data sections
    std::vector<const char*> moved;    // moved into away/, found by the path typed
    std::vector<const char*> renamed;  // renamed "X (1).00n", found by its header
    std::string typed;                 // the user's answers
    std::vector<std::string> shown;    // in this order in the report
    std::vector<std::string> not_shown;
    int status;
};

class PromptSkipped : public testing::TestWithParam<PromptCase> {};

const std::string not_found = "\nSection not found, to be rebuilt from the recovery sections : ";

TEST_P(PromptSkipped, OnlyWhereTheRecoverySectionsDoNotSuffice)
{
    const PromptCase& c = GetParam();
    const std::string data = random_text(6 * 900 - 300, 4);
    ScratchDir dir;
    if (c.recovery > 0) {
        cut(dir, data, "1000", c.recovery);
    } else {
        dir.write("X.BIN", data);
        ASSERT_EQ(run_krovet(dir, {"X.BIN", "1000"}).status, 0);
        fs::remove(dir.at("X.BIN"));
    }
    for (const char* name : c.missing) fs::remove(dir.at(name));
    dir.make_dir("away");
    for (const char* name : c.moved) fs::rename(dir.at(name), dir.at(std::string("away/") + name));
    for (const char* name : c.renamed) fs::rename(dir.at(name), dir.at(std::string("X (1)") + (name + 1)));
    const RunResult result = run_plivanto(dir, {"X.001"}, typing(c.typed));
    size_t at = 0;
    for (const std::string& text : c.shown) {
        const size_t found = result.out.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << result.out;
        at = found + text.size();
    }
    for (const std::string& text : c.not_shown) EXPECT_EQ(result.out.find(text), std::string::npos) << text;
    EXPECT_EQ(result.status, c.status) << result.out;
    if (c.status == 0) {
        EXPECT_TRUE(dir.read("X.BIN") == data);
        EXPECT_TRUE(result.out.ends_with("\nDone.\n")) << result.out;
    } else {
        EXPECT_FALSE(dir.exists("X.BIN"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, PromptSkipped,
    testing::Values(
        PromptCase{"RecoveryEnoughForOne", 2, {"X.003"}, {}, {}, "", {"Processing X.002 ...\n", not_found + "X.003\n",
                   "Processing X.004 ...\n", "Repaired section : X.003 (missing)\nDone.\n"}, {"Enter the section"}, 0},
        PromptCase{"RecoveryEnoughForTwoApart", 2, {"X.002", "X.005"}, {}, {}, "X.002\n",
                   {not_found + "X.002\n", "Processing X.004 ...\n", not_found + "X.005\n", "Processing X.006 ...\n",
                    "Repaired section : X.002 (missing)\nRepaired section : X.005 (missing)\nDone.\n"},
                   {"Enter the section", "Error reading file"}, 0},
        PromptCase{"FoundByItsHeaderNotCounted", 1, {"X.004"}, {}, {"X.002"}, "",
                   {"Processing X (1).002 ...\n", not_found + "X.004\n", "Repaired section : X.004 (missing)\n"},
                   {"Enter the section"}, 0},
        // Three lost, two to rebuild from: the user is asked, and the path
        // typed leaves two, which are rebuilt unasked.
        PromptCase{"NotEnoughUntilAPathIsTyped", 2, {"X.004", "X.006"}, {"X.002"}, {}, "away/X.002\n",
                   {"\nError reading file : X.002\nEnter the section[ .002 ] (w/ full path, or none to rebuild it) : ",
                    "Processing away/X.002 ...\n", not_found + "X.004\n", not_found + "X.006\n",
                    "Repaired section : X.004 (missing)\nRepaired section : X.006 (missing)\nDone.\n"},
                   {}, 0},
        // The empty answer keeps its meaning: rebuild that one, and the
        // rest are asked for; too few in the end.
        PromptCase{"NotEnoughAndAnEmptyAnswer", 2, {"X.002", "X.004", "X.006"}, {}, {}, "\n\n\n",
                   {"Enter the section[ .002 ] (w/ full path, or none to rebuild it) : ",
                    "Enter the section[ .004 ] (w/ full path, or none to rebuild it) : ",
                    "\nToo few recovery sections : 3 lost or damaged, 2 to rebuild them from\n"},
                   {not_found, "Done."}, 1},
        PromptCase{"NoRecoverySections", 0, {"X.003"}, {}, {}, "",
                   {"\nError reading file : X.003\nEnter the section[ .003 ] (w/ full path) : ",
                    "\nError reading file : X.003. Program terminated.\n"},
                   {not_found}, 1}),
    [](const testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.title); });

// A section read under the path typed for it is read there again by the
// repair, not asked for once more: with one recovery section, a damaged
// section 4 is rebuilt only when section 2 counts as present.
TEST(Recovery, TheRepairReadsASectionUnderThePathTypedForIt)
{
    const std::string data = random_text(6 * 900 - 300, 5);
    ScratchDir dir;
    cut(dir, data, "1000", 1);
    dir.make_dir("away");
    fs::rename(dir.at("X.002"), dir.at("away/X.002"));
    harm(dir, "X.004", Harm::flipped);
    const RunResult result = run_plivanto(dir, {"X.001"}, typing("away/X.002\n"));
    EXPECT_TRUE(result.out.ends_with("Repaired section : X.004 (damaged)\nDone.\n")) << result.out;
    // Section 2 is first rebuilt unasked; the damage found since leaves too
    // few, so it is asked for after all, and only it is shown again.
    EXPECT_NE(result.out.find("\nToo few recovery sections, with the damage found since, to rebuild unasked : X.002\n"
                              "\nError reading file : X.002\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Processing away/X.002 ...\n"), std::string::npos) << result.out;
    size_t shown = 0;
    for (size_t at = result.out.find("Processing X.003 ..."); at != std::string::npos;
         at = result.out.find("Processing X.003 ...", at + 1)) {
        ++shown;
    }
    EXPECT_EQ(shown, 1U) << result.out;
    EXPECT_EQ(result.out.find("Checksum error"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(dir.read("X.BIN") == data);
}

// More than 1,000 sections fall into groups of at most 255 - N, each with
// recovery sections of its own: a section lost in each of two groups is
// rebuilt.
TEST(Recovery, LargeSetsAreGroupedAndEachGroupRepairsItsOwn)
{
    const std::string data = random_text(5000000, 6);
    ScratchDir dir;
    const std::vector<std::string> files = cut(dir, data, "8k", 1);
    const auto recovery = std::count_if(files.begin(), files.end(), is_recovery);
    ASSERT_GE(files.size() - static_cast<size_t>(recovery), 1000u);
    ASSERT_GE(recovery, 4);
    fs::remove(dir.at("X.010"));
    fs::remove(dir.at("X.900"));
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_EQ(check.status, 2) << check.out.substr(check.out.size() - 300);
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out.substr(result.out.size() - 300);
    EXPECT_TRUE(dir.read("X.BIN") == data);
    EXPECT_NE(result.out.find("Repaired section : X.010 (missing)\nRepaired section : X.900 (missing)\n"),
              std::string::npos);
}

// A recovery section whose manifest is damaged is outvoted by the others;
// alone, it can repair nothing.
TEST(Recovery, ADamagedManifestNeverMisleads)
{
    const std::string data = random_text(6 * 900 - 300, 7);
    for (const int recovery : {3, 1}) {
        ScratchDir dir;
        cut(dir, data, "1000", recovery);
        std::string r01 = dir.read("X.R01");
        r01[r01.find("\r\n") + 20] ^= 0x04;  // inside its manifest
        dir.write("X.R01", r01);
        harm(dir, "X.002", Harm::missing);
        const RunResult result = rebuild(dir);
        if (recovery == 3) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_TRUE(dir.read("X.BIN") == data);
        } else {
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_EQ(result.out.find("Done"), std::string::npos) << result.out;
            EXPECT_FALSE(dir.exists("X.BIN"));
        }
    }
}

// A first header cut short by a stray line end reads like another
// splitter's; with section 2 lost there is no section 2 to tell, but the
// sections after it and the recovery sections do: never an empty file.
TEST(Recovery, AFirstHeaderReadLikeAnotherSplittersIsOutvotedThoughSectionTwoIsLost)
{
    const std::string data = random_text(1800, 8);
    for (const int recovery : {2, 0}) {
        ScratchDir dir;
        if (recovery > 0) {
            cut(dir, data, "600", recovery);
        } else {
            dir.write("X.BIN", data);
            ASSERT_EQ(run_krovet(dir, {"X.BIN", "600"}).status, 0);
            fs::remove(dir.at("X.BIN"));
        }
        fs::remove(dir.at("X.002"));
        std::string first = dir.read("X.001");
        first[15] = '\n';  // "KROVET;X.BIN;1;" and a line end
        dir.write("X.001", first);
        const RunResult check = run_plivanto(dir, {"--check", "X.001"});
        EXPECT_EQ(check.status, recovery > 0 ? 2 : 1) << check.out;
        const RunResult result = rebuild(dir);
        if (recovery > 0) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_TRUE(dir.read("X.BIN") == data);
        } else {
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_FALSE(dir.exists("X.BIN"));
        }
    }
}

// Named by a recovery section whose own header is damaged: another of them
// names the set, and the named one is never read as a data section.
TEST(Recovery, ANamedRecoverySectionWithADamagedHeaderDefersToTheOthers)
{
    const std::string data = random_text(1800, 9);
    ScratchDir dir;
    cut(dir, data, "600", 2);
    std::string r01 = dir.read("X.R01");
    r01[15] = '\0';
    dir.write("X.R01", r01);
    harm(dir, "X.003", Harm::missing);
    const RunResult result = rebuild(dir, "X.R01");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("\nLast section : 6\n"), std::string::npos) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
}

// A disk that fills while the repair writes: the run fails and leaves no
// file, whatever it had written.
TEST(Recovery, AFullDiskDuringTheRepairLeavesNothing)
{
    SKIP_UNDER_WINE("a file-size limit (RLIMIT_FSIZE) is Linux's");
    const std::string data = random_text(6 * 900 - 300, 10);
    ScratchDir dir;
    cut(dir, data, "1000", 2);
    harm(dir, "X.003", Harm::missing);
    const std::vector<std::string> before = dir.names();
    RunOptions options;
    options.close_input = true;
    options.file_size_limit = static_cast<long long>(data.size()) - 1;
    const RunResult result = run_plivanto(dir, {"X.001"}, options);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nError writing file : X.BIN\n")) << result.out;
    EXPECT_EQ(dir.names(), before);
}

TEST(Recovery, UuencodedSetsAreRepairedThenDecoded)
{
    const std::string data = random_text(3000, 5);
    ScratchDir dir;
    cut(dir, data, "1000", 1, true);
    harm(dir, "X.002", Harm::flipped);
    RunOptions options;
    options.close_input = true;
    const RunResult result = run_plivanto(dir, {"-u", "X.001"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nDone UUdecoding \"X.BIN\".\n")) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
}

}  // namespace
