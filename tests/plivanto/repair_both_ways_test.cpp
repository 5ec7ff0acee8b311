// Every damaged set rebuilt twice in-process: its sound slices copied in the
// kernel, their check values read on threads and the rows computed on
// several, and then every byte through one block on the calling thread.
// Both runs must end with the same status, print the same report and leave
// the same files, and a run that ends with 0 the original, on the sets
// where the two could differ: sections larger than a block, damage inside
// one, the last section short, several groups, a cut whose placement is
// not the one the most recovery sections give, aligned sets, a section with
// a hole where the output held other bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krovet/krovet.h"
#include "plivanto/plivanto.h"
#include "plivanto/repair.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title

constexpr size_t kib = 1024;

struct Case {
    const char* title;
    size_t length;             // of the file cut
    std::vector<std::string> cut;  // krovet's arguments before the file and the size
    size_t section;            // the size given to krovet
    // Done to the set after it is cut, in its directory.
    std::function<void(const ScratchDir&, const Case&)> harm;
    std::string shows = "Repaired section : ";  // in the report of both runs
    int status = 0;                               // how both runs end
    const char* named = "X.001";                  // the run's argument
};

std::string original_of(const Case& c)
{
    std::string bytes = fixtures::random_bytes(c.length, 77);
    // A run of zeros inside section 2 that a hole can stand for.
    if (c.length > 3 * c.section) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.section + c.section / 4), c.section / 2, '\0');
    return bytes;
}

void cut(const ScratchDir& dir, const std::string& name, const std::string& bytes, std::vector<std::string> args,
         size_t section)
{
    dir.write(name, bytes);
    args.insert(args.begin(), "krovet");
    args.push_back(name);
    args.push_back(std::to_string(section));
    ASSERT_EQ(run_in_process(dir, krovet_main, args).status, 0);
    fs::remove(dir.at(name));
}

size_t payload_offset(const std::string& section)
{
    const std::string line = section.substr(0, section.find('\n'));
    size_t at = 0;
    for (int field = 0; field < 4; ++field) at = line.find(';', at) + 1;
    return std::stoul(line.substr(at));
}

void flip(const ScratchDir& dir, const std::string& name, size_t payload_at)
{
    std::string bytes = dir.read(name);
    bytes[payload_offset(bytes) + payload_at] ^= 0x5a;
    dir.write(name, bytes);
}

void lose(const ScratchDir& dir, const std::string& name)
{
    fs::remove(dir.at(name));
}

// Writes a section again with holes where whole blocks of it are zeros.
void dig_holes(const ScratchDir& dir, const std::string& name)
{
    const std::string bytes = dir.read(name);
    lose(dir, name);
    const int fd = ::open(dir.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    constexpr size_t block = 4 * kib;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    for (size_t at = 0; at < bytes.size(); at += block) {
        const std::string piece = bytes.substr(at, block);
        if (piece.find_first_not_of('\0') == std::string::npos) continue;
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)), static_cast<ssize_t>(piece.size()));
    }
    ASSERT_EQ(::close(fd), 0);
}

// The recovery sections R01 and R02 of another file of the same name and
// as many sections, of another length: the most recovery sections place
// the data sections elsewhere than the cut that is theirs.
void other_cut_recovery(const ScratchDir& dir, const Case& c)
{
    const ScratchDir other;
    cut(other, "X.BIN", fixtures::random_bytes(c.length - c.length / 8, 5), c.cut, c.section - c.section / 8);
    ASSERT_EQ(other.names(), dir.names());
    for (const char* name : {"X.R01", "X.R02"}) dir.write(name, other.read(name));
}

const Case cases[] = {
    {"a slice damaged in the middle of a section", 5 * 400 * kib, {"-r", "1"}, 400 * kib,
     [](const ScratchDir& dir, const Case&) { flip(dir, "X.002", 200 * kib + 7); }},
    {"two sections lost, rows computed from every shard", 8 * 300 * kib, {"-r", "2"}, 300 * kib,
     [](const ScratchDir& dir, const Case&) {
         lose(dir, "X.003");
         lose(dir, "X.006");
     }},
    {"the last section short, and lost", 6 * 300 * kib - 170 * kib, {"-r", "1"}, 300 * kib,
     [](const ScratchDir& dir, const Case&) { lose(dir, "X.006"); }},
    {"the last section short, a slice of it damaged, the first section lost", 6 * 300 * kib - 100 * kib, {"-r", "2"},
     300 * kib,
     [](const ScratchDir& dir, const Case&) {
         lose(dir, "X.001");
         flip(dir, "X.006", 130 * kib);
     },
     "Repaired section : ", 0, "X.R02"},
    // Rows 1 and 3 are short by two, row 1 first: 2 lost and nothing to
    // rebuild them from, where row 3 has 3 lost and its recovery slice.
    {"too few: the first of the worst rows is the one reported", 6 * 300 * kib - 50 * kib, {"-r", "1"}, 300 * kib,
     [](const ScratchDir& dir, const Case&) {
         lose(dir, "X.002");
         flip(dir, "X.001", 64 * kib);
         flip(dir, "X.R01", 64 * kib + 5);
         flip(dir, "X.004", 3 * 64 * kib + 9);
         flip(dir, "X.005", 3 * 64 * kib + 90);
     },
     "\nToo few recovery sections : 2 lost or damaged, 0 to rebuild them from\n", 1},
    {"several groups, a section of each lost", 256 * 140 * kib, {"-r", "1"}, 140 * kib,
     [](const ScratchDir& dir, const Case&) {
         lose(dir, "X.010");
         flip(dir, "X.200", 70 * kib);
     }},
    {"placed elsewhere by the most recovery sections, a section with a hole", 4 * 300 * kib - 50 * kib, {"-r", "3"}, 300 * kib,
     [](const ScratchDir& dir, const Case& c) {
         other_cut_recovery(dir, c);
         lose(dir, "X.003");
         dig_holes(dir, "X.002");
     }},
    {"aligned, a section lost and one damaged", 6 * 256 * kib, {"--align", "-r", "2"}, 256 * kib + 4 * kib,
     [](const ScratchDir& dir, const Case&) {
         lose(dir, "X.004");
         flip(dir, "X.002", 64 * kib + 1);
     }},
    {"a hole where the output held the bytes of a section copied before, shifted", 5 * 400 * kib, {"-r", "1"},
     400 * kib,
     [](const ScratchDir& dir, const Case&) {
         // X.001 cut short: the plain copy put X.002 sooner in the output.
         const std::string first = dir.read("X.001");
         dir.write("X.001", first.substr(0, first.size() - 100 * kib));
         dig_holes(dir, "X.002");
     }},
};

struct Outcome {
    int status = -1;
    std::string out;
    std::map<std::string, std::string> files;
};

Outcome rebuild(const Case& c, bool plain)
{
    ScratchDir dir;
    const std::string original = original_of(c);
    cut(dir, "X.BIN", original, c.cut, c.section);
    c.harm(dir, c);
    EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    const RepairSettings saved = repair_settings;
    repair_settings.plain = plain;
    repair_settings.row_threads = 3;  // whatever the processors
    const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", c.named});
    repair_settings = saved;
    Outcome outcome{run.status, run.out, {}};
    for (const std::string& name : dir.names()) outcome.files[name] = dir.read(name);
    if (run.status == 0) {
        EXPECT_TRUE(outcome.files["X.BIN"] == original) << (plain ? "plain: " : "by kernel copies: ") << "not the original";
    }
    return outcome;
}

class RepairBothWays : public testing::TestWithParam<Case> {};

TEST_P(RepairBothWays, GivesTheSameRunAndTheOriginal)
{
    const Case& c = GetParam();
    const Outcome plain = rebuild(c, true);
    const Outcome copied = rebuild(c, false);
    EXPECT_EQ(plain.status, c.status) << plain.out;
    EXPECT_EQ(copied.status, plain.status);
    EXPECT_EQ(copied.out, plain.out);
    EXPECT_EQ(copied.files.size(), plain.files.size());
    for (const auto& [name, bytes] : plain.files) {
        const auto found = copied.files.find(name);
        EXPECT_TRUE(found != copied.files.end() && found->second == bytes) << name << " differs";
    }
    EXPECT_NE(plain.out.find(c.shows), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Sets, RepairBothWays, testing::ValuesIn(cases), fixtures::case_name<Case>);

}  // namespace
