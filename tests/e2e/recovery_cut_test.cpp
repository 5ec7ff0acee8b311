// Recovery sections belong to one cut: a repair uses them only where they
// agree with every data section whose own check values hold, verifies the
// file it rebuilds against every running value of the data headers, and
// never says "Done." over another file. --check says what the run does.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared/checksum.h"
#include "shared/recovery_format.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title
using fixtures::random_bytes;

// Cuts `data` as X.BIN in `dir` with krovet's `args`, then removes it.
void cut(const ScratchDir& dir, const std::string& data, const std::vector<std::string>& args)
{
    dir.write("X.BIN", data);
    const RunResult result = run_krovet(dir, args);
    ASSERT_EQ(result.status, 0) << result.out;
    fs::remove(dir.at("X.BIN"));
}

void copy_file(const ScratchDir& from, const ScratchDir& to, const std::string& name)
{
    to.write(name, from.read(name));
}

RunResult rebuild(const ScratchDir& dir, const std::string& first = "X.001")
{
    RunOptions options;
    options.close_input = true;  // nobody answers: rebuild what is missing
    return run_plivanto(dir, {first}, options);
}

// What a run must never do: "Done." or status 0 over anything but `original`.
void expect_original_or_nothing(const ScratchDir& dir, const RunResult& result, const std::string& original,
                                const std::string& where)
{
    if (result.status == 0) {
        EXPECT_TRUE(dir.exists("X.BIN") && dir.read("X.BIN") == original) << where << "\n" << result.out;
    } else {
        EXPECT_EQ(result.out.find("Done."), std::string::npos) << where << "\n" << result.out;
        EXPECT_FALSE(dir.exists("X.BIN")) << where;
    }
}

// A recovery section with its manifest changed by `change`, every check
// value of its own made to fit again: only the data sections can tell.
std::string with_manifest(const std::string& section, const std::function<void(Manifest&)>& change)
{
    RecoveryHeader header;
    EXPECT_TRUE(read_recovery_header(section.data(), section.size(), header));
    const auto end = static_cast<size_t>(header.offset);
    const size_t start = end - header.manifest_length;
    Manifest manifest;
    EXPECT_TRUE(decode_manifest(reinterpret_cast<const unsigned char*>(section.data()) + start, header.manifest_length,
                                manifest));
    change(manifest);
    const std::string bytes = encode_manifest(manifest);
    header.manifest_length = bytes.size();
    header.manifest_crc = crc32_update(0, bytes.data(), bytes.size());
    return recovery_header(header) + bytes + section.substr(end);
}

struct Recut {
    const char* title;
    std::vector<std::string> options;  // krovet's, before the file and the size
    std::string size;
    size_t length;
    const char* lost;  // the section lost from the new cut
};

class StaleRecovery : public testing::TestWithParam<Recut> {};

// The file changed in its third section and was cut again without -r: the
// older recovery sections beside the new data sections are of another cut.
// Used, they would give back the older file.
TEST_P(StaleRecovery, IsNeverUsedAndTheRunSaysWhy)
{
    const Recut& c = GetParam();
    const std::string older = random_bytes(c.length, 11);
    std::string newer = older;
    newer[c.length / 2] ^= 0x01;
    ScratchDir old_cut;
    std::vector<std::string> with_recovery = {"-r", "2"};
    with_recovery.insert(with_recovery.end(), c.options.begin(), c.options.end());
    with_recovery.push_back("X.BIN");
    old_cut.write("X.BIN", older);
    with_recovery.push_back(c.size);
    ASSERT_EQ(run_krovet(old_cut, with_recovery).status, 0);
    ScratchDir dir;
    std::vector<std::string> plain = c.options;
    plain.push_back("X.BIN");
    plain.push_back(c.size);
    dir.write("X.BIN", newer);
    ASSERT_EQ(run_krovet(dir, plain).status, 0);
    fs::remove(dir.at("X.BIN"));
    ASSERT_TRUE(dir.exists("X.005") && !dir.exists("X.006"));
    for (const char* name : {"X.R01", "X.R02"}) copy_file(old_cut, dir, name);
    fs::remove(dir.at(c.lost));

    const RunResult check = run_plivanto(dir, {"--check", "X.002"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("X.R01       "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("foreign (from another cut)"), std::string::npos) << check.out;
    const std::vector<std::string> before = dir.names();
    const RunResult result = rebuild(dir, "X.002");
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("\nRecovery section from another cut : X.R01\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nRecovery section from another cut : X.R02\n"), std::string::npos) << result.out;
    expect_original_or_nothing(dir, result, newer, c.title);
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleRecovery,
                         testing::Values(Recut{"unaligned, a sound section lost", {}, "1100", 5000, "X.001"},
                                         Recut{"unaligned, the changed section lost", {}, "1100", 5000, "X.003"},
                                         Recut{"aligned, a sound section lost", {"--align"}, "8192", 19000, "X.001"},
                                         Recut{"aligned, the changed section lost", {"--align"}, "8192", 19000, "X.003"}),
                         [](const testing::TestParamInfo<Recut>& info) {
                             std::string name = info.param.title;
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                             return name;
                         });

// Another file of the same name, cut with recovery sections into the same
// number of sections: its recovery sections are of another cut too.
TEST(RecoveryCut, RecoverySectionsOfAnotherFileOfTheSameNameAreForeign)
{
    const std::string ours = random_bytes(5000, 12);
    const std::string theirs = random_bytes(4900, 13);
    ScratchDir other;
    cut(other, theirs, {"-r", "2", "X.BIN", "1100"});
    ScratchDir dir;
    cut(dir, ours, {"X.BIN", "1100"});
    for (const char* name : {"X.R01", "X.R02"}) copy_file(other, dir, name);
    fs::remove(dir.at("X.004"));
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("Recovery section from another cut : X.R01"), std::string::npos) << result.out;
    expect_original_or_nothing(dir, result, ours, "another file");
}

struct Lie {
    const char* title;
    std::function<void(Manifest&)> change;
};

class LyingManifest : public testing::TestWithParam<Lie> {};

// Every recovery section carries the same lie, with check values that fit
// it: a majority cannot help, only the data sections can.
TEST_P(LyingManifest, NeverGivesAnotherFile)
{
    const std::string data = random_bytes(6 * 900 - 300, 14);
    ScratchDir dir;
    cut(dir, data, {"-r", "2", "X.BIN", "1000"});
    for (const char* name : {"X.R01", "X.R02"}) dir.write(name, with_manifest(dir.read(name), GetParam().change));
    fs::remove(dir.at("X.003"));
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    const RunResult result = rebuild(dir);
    expect_original_or_nothing(dir, result, data, GetParam().title);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(check.status, result.status == 0 ? 2 : 1) << check.out;
}

INSTANTIATE_TEST_SUITE_P(
        Cases, LyingManifest,
        testing::Values(Lie{"a file 100 bytes shorter", [](Manifest& m) { m.file_length -= 100; }},
                        Lie{"another file check value", [](Manifest& m) { m.file_crc ^= 1; }},
                        Lie{"a sound section's check value",
                            [](Manifest& m) {
                                m.data[0].crc ^= 1;
                                m.data[0].slices[0] ^= 1;
                            }},
                        Lie{"a sound section's length", [](Manifest& m) { m.data[1].length -= 1; }},
                        Lie{"another plan", [](Manifest& m) { m.plan.data_sections += 1; }}),
        [](const testing::TestParamInfo<Lie>& info) { return "lie_" + std::to_string(info.index); });

// Two recovery sections whose manifests each hold and disagree: where a
// sound section shows one is wrong, the other is used; where none can tell,
// the run fails and names them.
TEST(RecoveryCut, OfTwoManifestsTheSoundSectionsChooseOrNothingIsChosen)
{
    const std::string data = random_bytes(6 * 900 - 300, 15);
    for (const bool decidable : {true, false}) {
        ScratchDir dir;
        cut(dir, data, {"-r", "2", "X.BIN", "1000"});
        // X.004 is there, X.002 is lost.
        const size_t changed = decidable ? 3 : 1;
        dir.write("X.R01", with_manifest(dir.read("X.R01"), [changed](Manifest& m) {
                      m.data[changed].crc ^= 1;
                      m.data[changed].slices[0] ^= 1;
                  }));
        fs::remove(dir.at("X.002"));
        const RunResult check = run_plivanto(dir, {"--check", "X.001"});
        const RunResult result = rebuild(dir);
        expect_original_or_nothing(dir, result, data, decidable ? "decidable" : "undecidable");
        if (decidable) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_NE(result.out.find("Repaired section : X.002 (missing)\n"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("Recovery section from another cut : X.R01\nDone.\n"), std::string::npos)
                << result.out;
            EXPECT_EQ(check.status, 2) << check.out;
        } else {
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_NE(result.out.find("\nRecovery sections disagree, and no sound section tells which holds : X.R01, "
                                      "X.R02\n"),
                      std::string::npos)
                << result.out;
            EXPECT_EQ(check.status, 1) << check.out;
        }
    }
}

// A sound section of another cut stands under a number of this one: it is
// rebuilt, and said to be of another cut; the sections beside it are not,
// though the running value of the one after it no longer follows on.
TEST(RecoveryCut, ASectionOfAnotherCutSwappedInIsRebuiltAndBlamed)
{
    const std::string data = random_bytes(6 * 900 - 300, 16);
    std::string changed = data;
    changed[3 * 697 + 300] ^= 0x40;
    ScratchDir other;
    cut(other, changed, {"-r", "2", "X.BIN", "1000"});
    ScratchDir dir;
    cut(dir, data, {"-r", "2", "X.BIN", "1000"});
    copy_file(other, dir, "X.004");
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_NE(check.out.find("X.004                       697 bytes  foreign (from another cut of the file)\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("X.005                       697 bytes  ok\n"), std::string::npos) << check.out;
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
    EXPECT_NE(result.out.find("Repaired section : X.004 (from another cut)\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Repaired section : X.005"), std::string::npos) << result.out;
}

struct FirstHarm {
    const char* title;
    std::function<std::string(const std::string&)> harm;
};

class DamagedFirstSection : public testing::TestWithParam<FirstHarm> {};

// Whatever became of the first section's header, the recovery sections
// rebuild it, named first or not.
TEST_P(DamagedFirstSection, IsRebuiltFromTheRecoverySections)
{
    const std::string data = random_bytes(4000, 17);
    for (const char* named : {"X.001", "X.R02"}) {
        ScratchDir dir;
        cut(dir, data, {"-r", "2", "X.BIN", "1100"});
        dir.write("X.001", GetParam().harm(dir.read("X.001")));
        const RunResult check = run_plivanto(dir, {"--check", "X.001"});
        const RunResult result = rebuild(dir, named);
        EXPECT_EQ(result.status, 0) << named << "\n" << result.out;
        EXPECT_TRUE(dir.exists("X.BIN") && dir.read("X.BIN") == data) << named;
        EXPECT_NE(result.out.find("Repaired section : X.001 (damaged)\n"), std::string::npos) << result.out;
        EXPECT_EQ(check.status, 2) << check.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Cases, DamagedFirstSection,
        testing::Values(FirstHarm{"cut inside its header line", [](const std::string& s) { return s.substr(0, 12); }},
                        FirstHarm{"a NUL in field 1",
                                  [](const std::string& s) {
                                      std::string t = s;
                                      t[3] = '\0';
                                      return t;
                                  }},
                        FirstHarm{"emptied", [](const std::string&) { return std::string(); }}),
        [](const testing::TestParamInfo<FirstHarm>& info) { return "harm_" + std::to_string(info.index); });

// Named by its only recovery section, whose manifest is damaged: every data
// section is whole, so the file is rebuilt from them.
TEST(RecoveryCut, ANamedRecoverySectionWithADamagedManifestDefersToWholeDataSections)
{
    const std::string data = random_bytes(4000, 18);
    ScratchDir dir;
    cut(dir, data, {"-r", "1", "X.BIN", "1100"});
    std::string r01 = dir.read("X.R01");
    r01[r01.find("\r\n") + 10] ^= 0x08;
    dir.write("X.R01", r01);
    const RunResult result = rebuild(dir, "X.R01");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.exists("X.BIN") && dir.read("X.BIN") == data);
}

// A recovery section's name typed at the prompt: the report names the data
// section it rebuilt.
TEST(RecoveryCut, ReportsNameTheDataSectionWhateverWasTyped)
{
    const std::string data = random_bytes(4000, 19);
    ScratchDir dir;
    cut(dir, data, {"-r", "1", "X.BIN", "1100"});
    fs::remove(dir.at("X.002"));
    RunOptions options;
    options.input = "X.R01\n";
    const RunResult result = run_plivanto(dir, {"X.001"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
    EXPECT_NE(result.out.find("Repaired section : X.002 ("), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Repaired section : X.R01"), std::string::npos) << result.out;
}

// Out of descriptors while the repair opens the shards of a group: a
// failure to read, not a lack of recovery sections.
TEST(RecoveryCut, OutOfDescriptorsTheRepairFailsToRead)
{
    SKIP_UNDER_WINE("descriptor limits (RLIMIT_NOFILE) are Linux's");
    // Groups of about 40 sections.
    const std::string data = random_bytes(114000, 20);
    ScratchDir dir;
    cut(dir, data, {"-r", "1", "X.BIN", "2000"});
    ASSERT_TRUE(dir.exists("X.100"));
    std::string bytes = dir.read("X.007");
    bytes.back() ^= 0x01;
    dir.write("X.007", bytes);
    RunOptions options;
    options.close_input = true;
    options.open_files_limit = 24;
    const RunResult result = run_plivanto(dir, {"X.001"}, options);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("\nError reading file : X.0"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Too few recovery sections"), std::string::npos) << result.out;
    EXPECT_FALSE(dir.exists("X.BIN"));
}

// With -u the text is judged once repaired: --check says 2 where the run
// then repairs and decodes exactly.
TEST(RecoveryCut, CheckOfAUuencodedSetJudgesTheTextAsRepaired)
{
    const std::string data = random_bytes(3000, 21);
    ScratchDir dir;
    cut(dir, data, {"-u", "-r", "1", "X.BIN", "1000"});
    // Its begin line damaged: the text as it stands does not decode.
    std::string bytes = dir.read("X.001");
    bytes[bytes.find("begin ") + 1] = 'a';
    dir.write("X.001", bytes);
    const RunResult check = run_plivanto(dir, {"--check", "-u", "X.001"});
    EXPECT_EQ(check.status, 2) << check.out;
    RunOptions options;
    options.close_input = true;
    const RunResult result = run_plivanto(dir, {"-u", "X.001"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
}

// --check named by a recovery section, itself lost, beside the first data
// section: it checks the set the run then rebuilds.
TEST(RecoveryCut, CheckNamedByALostRecoverySectionChecksWhatTheRunRebuilds)
{
    const std::string data = random_bytes(4000, 22);
    ScratchDir dir;
    cut(dir, data, {"-r", "2", "X.BIN", "1100"});
    fs::remove(dir.at("X.R01"));
    std::string bytes = dir.read("X.003");
    bytes.back() ^= 0x01;
    dir.write("X.003", bytes);
    const RunResult check = run_plivanto(dir, {"--check", "X.R01"});
    EXPECT_EQ(check.status, 2) << check.out;
    const RunResult result = rebuild(dir, "X.R01");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
}

// A later header too long to read whole, in a set with recovery sections:
// damage like any other, rebuilt.
TEST(RecoveryCut, AHeaderTooLongToReadIsRebuilt)
{
    const std::string data = random_bytes(4000, 23);
    ScratchDir dir;
    cut(dir, data, {"-r", "2", "X.BIN", "1100"});
    dir.write("X.003", std::string(300, 'K') + dir.read("X.003"));
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_EQ(check.status, 2) << check.out;
    const RunResult result = rebuild(dir);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("X.BIN") == data);
    EXPECT_NE(result.out.find("Repaired section : X.003 (damaged)\n"), std::string::npos) << result.out;
}

}  // namespace
