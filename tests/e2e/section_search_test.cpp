// Sections found by what their header says, not by their name: renamed
// downloads and attachments serve their numbers, in the set's folder and
// under --search, while a file of another cut or set is never taken, and
// of two that could serve one number only one that holds is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::checked_section;
using fixtures::closing;
using fixtures::crc_of;
using fixtures::opening;
using fixtures::processing;
using fixtures::random_bytes;

constexpr int count = 4;
constexpr size_t per = 750;

// The file the set A.001 ... A.004 rebuilds, naming OUT.BIN.
std::string original(unsigned seed = 7)
{
    return random_bytes(per * count, seed);
}

// Section `number` of `text` cut as the set is, naming `name`.
std::string section_of(const std::string& text, int number, const std::string& name = "OUT.BIN")
{
    const size_t from = per * static_cast<size_t>(number - 1);
    return checked_section(name, number, count, text.substr(from, per), crc_of(text.substr(0, from + per)));
}

void write_set(const ScratchDir& dir, const std::string& text)
{
    for (int n = 1; n <= count; ++n) dir.write("A.00" + std::to_string(n), section_of(text, n));
}

RunResult rebuild(const ScratchDir& dir, std::vector<std::string> args)
{
    RunOptions options;
    options.close_input = true;
    return run_plivanto(dir, args, options);
}

std::string report(const std::vector<std::string>& names, size_t size)
{
    std::string text = opening("OUT.BIN", std::to_string(count));
    for (const std::string& name : names) text += processing(name);
    return text + closing(static_cast<long long>(size));
}

// Section 3 under each name downloads and mail give it, beside the set
// and in a folder named with --search: it serves 3, under its own name in
// the report, and nobody is asked.
TEST(SectionSearch, RenamedSectionsServeTheNumberTheirHeaderSays)
{
    const std::string text = original();
    for (const char* renamed : {"A (1).003", "a.003", "A.003.part", "A_003", "attachment-3.bin"}) {
        for (const bool searched : {false, true}) {
            ScratchDir dir;
            write_set(dir, text);
            fs::remove(dir.at("A.003"));
            std::vector<std::string> args = {"A.001"};
            std::string shown = renamed;
            if (searched) {
                dir.make_dir("downloads");
                shown = std::string("downloads/") + renamed;
                args = {"A.001", "--search", "downloads"};
            }
            dir.write(shown, section_of(text, 3));
            // Where names are found whatever their case, a.003 beside the
            // set is A.003 itself, read under its own name.
            const bool own_name = under_wine() && !searched && std::string(renamed) == "a.003";
            const RunResult result = rebuild(dir, args);
            EXPECT_EQ(result.status, 0) << shown << result.out;
            EXPECT_EQ(result.out, report({"A.001", "A.002", own_name ? "A.003" : shown, "A.004"}, text.size())) << shown;
            EXPECT_EQ(dir.read("OUT.BIN"), text) << shown;
        }
    }
}

// --search takes a file as well as a folder, as often as given, before or
// after the first section; each serves the number its header says.
TEST(SectionSearch, SearchNamesFilesAndFoldersAsOftenAsGiven)
{
    const std::string text = original();
    ScratchDir dir;
    write_set(dir, text);
    fs::remove(dir.at("A.002"));
    fs::remove(dir.at("A.004"));
    dir.make_dir("mail");
    dir.make_dir("web");
    dir.write("mail/attachment-2.bin", section_of(text, 2));
    dir.write("web/A (1).004", section_of(text, 4));
    const RunResult result = rebuild(dir, {"--search", "mail/attachment-2.bin", "A.001", "--search", "web"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, report({"A.001", "mail/attachment-2.bin", "A.003", "web/A (1).004"}, text.size()));
    EXPECT_EQ(dir.read("OUT.BIN"), text);

    EXPECT_NE(rebuild(dir, {"A.001", "--search"}).status, 0);
}

// A file whose header names this set's section 3 but that is not it (of
// another cut of a file of the same name and size, or of another set, or
// damaged) is never taken: the prompt asks for A.003 as before, and the
// file is not mentioned.
TEST(SectionSearch, AFileThatDoesNotHoldIsNeverTaken)
{
    const std::string text = original();
    const std::string other_cut = section_of(original(8), 3);
    const std::string other_set = section_of(text, 3, "OTHER.BIN");
    std::string damaged = section_of(text, 3);
    damaged[damaged.size() - 10] ^= 0x20;
    for (const std::string& impostor : {other_cut, other_set, damaged}) {
        ScratchDir dir;
        write_set(dir, text);
        fs::remove(dir.at("A.003"));
        dir.write("A (1).003", impostor);
        const RunResult result = rebuild(dir, {"A.001"});
        EXPECT_NE(result.status, 0) << result.out;
        EXPECT_NE(result.out.find("Error reading file : A.003"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("A (1).003"), std::string::npos) << result.out;
        EXPECT_FALSE(dir.exists("OUT.BIN"));
    }
}

// Payload bytes changed and the last four set so that its CRC-32, and so
// every check value of the set, stays as it was.
std::string same_crc_other_bytes(std::string payload)
{
    const size_t n = payload.size();
    const uint32_t want = crc_of(payload);
    payload[0] ^= 0x55;
    // At a fixed length the CRC is affine in the bytes: solve for the
    // change of the last four bytes that undoes the first byte's.
    const std::string zeros(n, '\0');
    const uint32_t base = crc_of(zeros);
    uint32_t effect[32];
    for (int bit = 0; bit < 32; ++bit) {
        std::string one = zeros;
        one[n - 4 + static_cast<size_t>(bit / 8)] = static_cast<char>(1 << (bit % 8));
        effect[bit] = crc_of(one) ^ base;
    }
    uint32_t target = crc_of(payload) ^ want;
    uint32_t chosen[32];  // which bits each row combines
    for (int bit = 0; bit < 32; ++bit) chosen[bit] = 1U << bit;
    for (int column = 0, row = 0; column < 32; ++column) {
        int pivot = row;
        while (pivot < 32 && ((effect[pivot] >> column) & 1U) == 0) ++pivot;
        if (pivot == 32) continue;
        std::swap(effect[pivot], effect[row]);
        std::swap(chosen[pivot], chosen[row]);
        for (int other = 0; other < 32; ++other) {
            if (other != row && ((effect[other] >> column) & 1U) != 0) {
                effect[other] ^= effect[row];
                chosen[other] ^= chosen[row];
            }
        }
        ++row;
    }
    uint32_t flips = 0;
    for (int row = 0; row < 32; ++row) {
        if (effect[row] != 0 && (target & (effect[row] & -effect[row])) != 0) {
            target ^= effect[row];
            flips ^= chosen[row];
        }
    }
    for (int bit = 0; bit < 32; ++bit) {
        if (((flips >> bit) & 1U) != 0) payload[n - 4 + static_cast<size_t>(bit / 8)] ^= static_cast<char>(1 << (bit % 8));
    }
    EXPECT_EQ(crc_of(payload), want);
    return payload;
}

// Two files for one number: the one that holds serves it, whichever is
// found first; two that hold and differ end the run, naming both, and
// nothing is written.
TEST(SectionSearch, OfTwoCandidatesOnlyOneThatHoldsServes)
{
    const std::string text = original();
    std::string damaged = section_of(text, 3);
    damaged[damaged.size() - 1] ^= 0x01;
    struct Case {
        std::string first;   // "A (1).003"
        std::string second;  // "A_003"
        std::string shown;   // the one read
    };
    for (const Case& c : {Case{damaged, section_of(text, 3), "A_003"}, Case{section_of(text, 3), damaged, "A (1).003"},
                          Case{section_of(text, 3), section_of(text, 3), "A (1).003"}}) {
        ScratchDir dir;
        write_set(dir, text);
        fs::remove(dir.at("A.003"));
        dir.write("A (1).003", c.first);
        dir.write("A_003", c.second);
        const RunResult result = rebuild(dir, {"A.001"});
        EXPECT_EQ(result.status, 0) << c.shown << result.out;
        EXPECT_EQ(result.out, report({"A.001", "A.002", c.shown, "A.004"}, text.size()));
        EXPECT_EQ(dir.read("OUT.BIN"), text);
    }

    ScratchDir dir;
    write_set(dir, text);
    fs::remove(dir.at("A.003"));
    const std::string payload = text.substr(2 * per, per);
    const std::string forged = same_crc_other_bytes(payload);
    ASSERT_NE(forged, payload);
    const std::string section = section_of(text, 3);
    dir.write("A (1).003", section);
    dir.write("A_003", section.substr(0, section.size() - per) + forged);
    const RunResult result = rebuild(dir, {"A.001"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("\nSections disagree : A (1).003, A_003\n"), std::string::npos) << result.out;
    EXPECT_FALSE(dir.exists("OUT.BIN"));
}

// --check reads a section found by its header as the rebuild would, and
// names it as found.
TEST(SectionSearch, CheckReportsFoundSectionsUnderTheirNames)
{
    const std::string text = original();
    ScratchDir dir;
    write_set(dir, text);
    dir.make_dir("downloads");
    fs::rename(dir.at("A.002"), dir.at("downloads/A (1).002"));
    const RunResult result = run_plivanto(dir, {"--check-tsv", "A.001", "--search", "downloads"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("downloads/A (1).002"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\tmissing\t"), std::string::npos) << result.out;
}

// With recovery sections beside the set, a lost section is rebuilt and a
// renamed one after it read where the search found it.
TEST(SectionSearch, TheRepairReadsFoundSections)
{
    const std::string text = random_bytes(5000, 11);
    ScratchDir dir;
    dir.write("X.BIN", text);
    ASSERT_EQ(run_krovet(dir, {"-r", "1", "X.BIN", "1000"}).status, 0);
    fs::remove(dir.at("X.BIN"));
    fs::remove(dir.at("X.002"));
    fs::rename(dir.at("X.004"), dir.at("X_004"));
    const RunResult result = rebuild(dir, {"X.001"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find(processing("X_004")), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Repaired section : X.002"), std::string::npos) << result.out;
    EXPECT_EQ(dir.read("X.BIN"), text);
}

}  // namespace
