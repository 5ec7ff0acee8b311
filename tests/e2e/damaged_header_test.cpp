// Every byte of a first header damaged in every way a transfer damages
// one (each bit flipped, a NUL, 0xFF, a blank), in a set of one section and
// in one of six: a run ends in status 0 only with the exact original under
// its name, no file that stood before the run changes, and --check says 0
// only when the rebuild is exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(size_t size)
{
    std::mt19937 generator(static_cast<unsigned>(size));
    std::string text;
    while (text.size() < size) text += "entry " + std::to_string(generator() % 100000) + " of the report\n";
    return text.substr(0, size);
}

// Every file in `dir` and its bytes.
std::map<std::string, std::string> contents(const ScratchDir& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.names()) files[name] = dir.read(name);
    return files;
}

struct Damage {
    size_t at;
    int kind;  // 0 to 7: that bit flipped; 8: a NUL; 9: 0xFF; 10: a blank
};

std::string damaged(std::string bytes, const Damage& d)
{
    if (d.kind < 8) {
        bytes[d.at] = static_cast<char>(bytes[d.at] ^ (1 << d.kind));
    } else {
        bytes[d.at] = d.kind == 8 ? '\0' : d.kind == 9 ? '\xff' : ' ';
    }
    return bytes;
}

void expect_no_damaged_header_passes(size_t file_size, size_t section_size)
{
    SKIP_UNDER_WINE("some thousand runs, each a wine start; the header rules are the same code on Windows");
    ScratchDir source;
    const std::string original = text_of(file_size);
    source.write("REPORT.TXT", original);
    ASSERT_EQ(run_krovet(source, {"REPORT.TXT", std::to_string(section_size)}).status, 0);
    fs::remove(source.at("REPORT.TXT"));
    const std::map<std::string, std::string> set = contents(source);
    const std::string first = set.at("REPORT.001");
    const size_t header = first.find("\r\n") + 2;

    int passed = 0;
    int cases = 0;
    for (size_t at = 0; at < header; ++at) {
        for (int kind = 0; kind <= 10; ++kind) {
            const std::string bytes = damaged(first, Damage{at, kind});
            if (bytes == first) continue;
            ++cases;
            ScratchDir dir;
            for (const auto& [name, section] : set) dir.write(name, name == "REPORT.001" ? bytes : section);
            // Files a damaged name could take: the name with any bit flipped.
            for (size_t k = 0; k < 10; ++k) {
                std::string near = "REPORT.TXT";
                near[k] = static_cast<char>(near[k] ^ (near[k] == '.' ? 2 : 1));  // never a '/'
                dir.write(near, "bystander " + near);
            }
            const std::map<std::string, std::string> before = contents(dir);
            const std::string where = "byte " + std::to_string(at) + ", damage " + std::to_string(kind);

            const RunResult check = run_plivanto(dir, {"--check", "REPORT.001"});
            EXPECT_EQ(contents(dir), before) << where << ": --check wrote";
            const RunResult rebuild = run_plivanto(dir, {"REPORT.001"});
            ASSERT_TRUE(rebuild.status == 0 || rebuild.status == 1) << where << rebuild.out;
            std::map<std::string, std::string> after = contents(dir);
            if (rebuild.status == 0) {
                ++passed;
                EXPECT_TRUE(rebuild.out.ends_with("\nDone.\n")) << where;
                EXPECT_EQ(after["REPORT.TXT"], original) << where << ": status 0, yet not the original";
                after.erase("REPORT.TXT");
            }
            EXPECT_EQ(after, before) << where << ": a file that stood before changed\n" << rebuild.out;
            EXPECT_TRUE(check.status != 0 || rebuild.status == 0) << where << ": --check passed what failed\n"
                                                                   << check.out;
        }
    }
    // With a header that checks itself, no damage passes at all.
    EXPECT_EQ(passed, 0) << "of " << cases;
}

// A flipped bit in the first header's name: the sections' own headers
// name the set, and only the damaged section is blamed.
TEST(DamagedFirstHeader, ItsNameIsOutvotedAndOnlyItIsBlamed)
{
    ScratchDir dir;
    dir.write("REPORT.TXT", text_of(500));
    ASSERT_EQ(run_krovet(dir, {"REPORT.TXT", "140"}).status, 0);
    fs::remove(dir.at("REPORT.TXT"));
    std::string first = dir.read("REPORT.001");
    first[first.find(".TXT") + 3] ^= 0x01;  // REPORT.TXU
    dir.write("REPORT.001", first);
    dir.write("REPORT.TXU", "an unrelated file");
    const RunResult rebuild = run_plivanto(dir, {"REPORT.001"});
    EXPECT_TRUE(rebuild.out.starts_with("Output file name : REPORT.TXT\nLast section : 6\n")) << rebuild.out;
    EXPECT_TRUE(rebuild.out.ends_with("\nOutput file size : 500\n\nChecksum error in section : REPORT.001\n"))
        << rebuild.out;
    EXPECT_EQ(rebuild.status, 1);
    EXPECT_EQ(dir.read("REPORT.TXU"), "an unrelated file");
    EXPECT_FALSE(dir.exists("REPORT.TXT"));
    const RunResult check = run_plivanto(dir, {"--check-tsv", "REPORT.001"});
    EXPECT_NE(check.out.find("\n1\tREPORT.001\t87\tdamaged\tits header is damaged\n2\tREPORT.002\t87\tok\t\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("\tlost\tsections=6 ok=5 damaged=1 missing=0 foreign=0 "), std::string::npos) << check.out;
}

// A first section cut short inside its header: no line end, no section,
// and nothing is created.
TEST(DamagedFirstHeader, CutShortInsideItsHeaderIsNoSection)
{
    ScratchDir source;
    source.write("REPORT.TXT", text_of(500));
    ASSERT_EQ(run_krovet(source, {"REPORT.TXT", "140"}).status, 0);
    const std::string first = source.read("REPORT.001");
    for (size_t length = 1; length < first.find('\n'); ++length) {
        ScratchDir dir;
        for (int n = 2; n <= 6; ++n) {
            const std::string name = "REPORT.00" + std::to_string(n);
            dir.write(name, source.read(name));
        }
        dir.write("REPORT.001", first.substr(0, length));
        const std::vector<std::string> before = dir.names();
        const RunResult rebuild = run_plivanto(dir, {"REPORT.001"});
        EXPECT_EQ(rebuild.out, "\nNon-krovetted input file section. Program terminated.\n") << length;
        EXPECT_EQ(rebuild.status, 1);
        EXPECT_EQ(run_plivanto(dir, {"--check", "REPORT.001"}).status, 1) << length;
        EXPECT_EQ(dir.names(), before) << length;
    }
}

// A first header cut to two fields by a stray line end reads like another
// splitter's; section 2's header is damaged too, so it cannot outvote the
// first, but it is krovet's: the sections after it name the set.
TEST(DamagedFirstHeader, ReadLikeAnotherSplittersBesideADamagedSecondIsOutvoted)
{
    ScratchDir dir;
    dir.write("REPORT.TXT", text_of(500));
    ASSERT_EQ(run_krovet(dir, {"REPORT.TXT", "140"}).status, 0);
    fs::remove(dir.at("REPORT.TXT"));
    std::string first = dir.read("REPORT.001");
    first[first.find(';') + 2] = '\n';  // "KROVET;R" and a line end
    dir.write("REPORT.001", first);
    std::string second = dir.read("REPORT.002");
    second[0] = '\0';
    dir.write("REPORT.002", second);
    const std::vector<std::string> before = dir.names();
    const RunResult rebuild = run_plivanto(dir, {"REPORT.001"});
    EXPECT_TRUE(rebuild.out.starts_with("Output file name : REPORT.TXT\nLast section : 6\n")) << rebuild.out;
    EXPECT_EQ(rebuild.status, 1);
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(run_plivanto(dir, {"--check", "REPORT.001"}).status, 1);
}

TEST(DamagedFirstHeader, NeverPassesInASetOfOneSection)
{
    expect_no_damaged_header_passes(60, 1000);
}

TEST(DamagedFirstHeader, NeverPassesInASetOfSixSections)
{
    expect_no_damaged_header_passes(500, 140);
}

}  // namespace
