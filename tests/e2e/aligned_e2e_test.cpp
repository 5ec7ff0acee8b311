// End-to-end: aligned sets, every payload on a 4 KiB boundary and every
// full payload whole blocks, cut by krovet and read back by plivanto's
// rebuild, its --check and its repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
using fixtures::PrintTo;  // a case prints as its title
namespace fs = std::filesystem;

constexpr uint64_t block = 4096;
constexpr uint64_t mib = uint64_t{1} << 20;

// Section numbers are padded to three digits and simply grow beyond that: 7 gives X.007, 42 gives
// X.042 and 1000 gives X.1000.
std::string data_name(int n)
{
    return n < 10 ? "X.00" + std::to_string(n) : n < 100 ? "X.0" + std::to_string(n) : "X." + std::to_string(n);
}

bool is_recovery(const std::string& name)
{
    return name.find(".R") != std::string::npos;
}

// Counts upwards from X.001 and stops at the first gap, so it has to run before a test removes a
// section: with X.002 gone it would answer 1.
int data_sections_in(const ScratchDir& dir)
{
    int count = 0;
    while (dir.exists(data_name(count + 1))) ++count;
    return count;
}

// Field 5 of a section's header line.
uint64_t offset_of(const std::string& section)
{
    size_t at = 0;
    // Each round steps past one ';', so after four of them `at` is on the first digit of the
    // offset. In "KROVET;X.BIN;2;6;4096" that is the 4.
    for (int k = 0; k < 4; ++k) at = section.find(';', at) + 1;
    // stoull stops at the first character that is not a digit, so the number is read correctly
    // whether a ';' or the line end follows it.
    return std::stoull(section.substr(at, section.find(';', at) - at));
}

// Every data section of the set in `dir` laid out as `aligned` says, every
// file within `size`: aligned, the header line, NUL fill to the 4 KiB
// boundary field 5 names, and payloads of `full` bytes (whole blocks) but
// the last; unaligned, the payload right after the line.
void expect_layout(const ScratchDir& dir, uint64_t size, bool aligned, uint64_t full, const std::string& label)
{
    const int last = data_sections_in(dir);
    // A fatal failure here returns from this function only; the calling test carries on with its
    // next step.
    ASSERT_GE(last, 1) << label;
    for (const std::string& name : dir.names()) {
        // This takes in recovery sections as well as data sections. The input X.BIN would match
        // too, so it must have been removed before this runs.
        if (name.starts_with("X.")) {
            EXPECT_LE(dir.read(name).size(), size) << label << " " << name;
        }
    }
    for (int n = 1; n <= last; ++n) {
        const std::string section = dir.read(data_name(n));
        // The 2 steps over CR LF, leaving the position of the first byte after the header line.
        const size_t line_end = section.find("\r\n") + 2;
        const uint64_t offset = offset_of(section);
        const uint64_t payload = section.size() - offset;
        // Unaligned sections are checked for their offset alone, which is why their cases can
        // leave `full` at 0.
        if (!aligned) {
            EXPECT_EQ(offset, line_end) << label << " " << n;
            continue;
        }
        EXPECT_EQ(offset % block, 0u) << label << " " << n;
        // Stricter than the line above: the header and its fill take exactly one block, not merely
        // a whole number of them.
        EXPECT_EQ(offset, block) << label << " " << n;
        EXPECT_EQ(section.substr(line_end, offset - line_end), std::string(offset - line_end, '\0')) << label << " " << n;
        if (n < last) {
            EXPECT_EQ(payload % block, 0u) << label << " " << n;
            EXPECT_EQ(payload, full) << label << " " << n;
        } else {
            // The last payload takes what remains, which may be a full payload, a single byte or
            // nothing at all for an empty file.
            EXPECT_LE(payload, full) << label;
        }
    }
}

struct AlignedTrip {
    const char* title;
    size_t bytes;
    std::vector<std::string> options;
    uint64_t size;
    bool aligned;         // the layout the set must have
    // SIZE rounded down to whole blocks, less one block for the header. 16383 rounds to 12288 and
    // leaves 8192; 1 MiB less a byte loses a block to rounding and another to the header, hence
    // mib - 2 * block.
    uint64_t full;        // the payload of every section but the last, when aligned
    // The payload total divided by `full`, rounded up, and 1 for an empty file. 3 MiB + 5 bytes in
    // payloads of 1 MiB - 4096 leave 12293 bytes after three sections, so there are 4. With -u it
    // is the longer uuencoded text that is divided: 100000 bytes grow past 11 * 12288 = 135168 and
    // need 12 sections.
    int data_sections;
};

class AlignedSet : public testing::TestWithParam<AlignedTrip> {};

// Cut, laid out as the case says, --check all ok, and rebuilt exactly from
// a directory of the sections alone.
TEST_P(AlignedSet, IsLaidOutOnBlocksChecksOkAndRebuildsExactly)
{
    const AlignedTrip& t = GetParam();
    // Seeding from the size gives a case the same data on every run, whatever other cases run
    // before it.
    std::mt19937 generator(static_cast<unsigned>(t.bytes) + 17);
    const std::string data = random_bytes(t.bytes, generator);
    const bool uuencode = std::find(t.options.begin(), t.options.end(), "-u") != t.options.end();
    const bool recovery = std::find(t.options.begin(), t.options.end(), "-r") != t.options.end();
    ScratchDir dir;
    dir.write("X.BIN", data);
    std::vector<std::string> args = t.options;
    args.push_back("X.BIN");
    args.push_back(std::to_string(t.size));
    const RunResult cut = run_krovet(dir, args);
    ASSERT_EQ(cut.status, 0) << cut.out;
    // From here on the directory holds what krovet wrote and nothing else, which the size check in
    // expect_layout and the copy to `target` below both rely on.
    fs::remove(dir.at("X.BIN"));
    EXPECT_EQ(data_sections_in(dir), t.data_sections);
    expect_layout(dir, t.size, t.aligned, t.full, t.title);
    const std::vector<std::string> names = dir.names();
    // Checked in both directions: recovery sections must exist with -r and must be absent without
    // it.
    EXPECT_EQ(std::any_of(names.begin(), names.end(), is_recovery), recovery);

    std::vector<std::string> check{"--check-tsv", "X.001"};
    // The option goes between --check-tsv and the file name, giving "--check-tsv -u X.001".
    if (uuencode) check.insert(check.begin() + 1, "-u");
    const RunResult checked = run_plivanto(dir, check);
    EXPECT_EQ(checked.status, 0) << checked.out;
    // The leading newline ties the match to the start of a line, and the closing space keeps ok=1
    // from matching ok=12.
    const std::string ok = "\nsummary\t\t\twhole\tsections=" + std::to_string(t.data_sections) +
                           " ok=" + std::to_string(t.data_sections) + " ";
    EXPECT_NE(checked.out.find(ok), std::string::npos) << checked.out;

    // Rebuilding in a second directory shows that the sections are enough by themselves, with
    // nothing left over from the cut or the check.
    ScratchDir target;
    for (const std::string& name : names) target.write(name, dir.read(name));
    const RunResult rebuilt = run_plivanto(target, uuencode ? std::vector<std::string>{"-u", "X.001"}
                                                            : std::vector<std::string>{"X.001"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(target.read("X.BIN") == data);
}

// 8192 holds a header block and one block of payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlignedSet,
    testing::Values(
        AlignedTrip{"a payload of exactly one block", 4096, {"--align"}, 8192, true, 4096, 1},
        AlignedTrip{"one byte more than a block", 4097, {"--align"}, 8192, true, 4096, 2},
        AlignedTrip{"one byte less than a block", 4095, {"--align"}, 8192, true, 4096, 1},
        AlignedTrip{"an empty file", 0, {"--align"}, 8192, true, 4096, 1},
        AlignedTrip{"the last section shorter", 3 * 8192 + 100, {"--align"}, 12288, true, 8192, 4},
        AlignedTrip{"a size between blocks rounds the payload down", 5 * 8192, {"--align"}, 16383, true, 8192, 5},
        AlignedTrip{"1 MiB aligns by default", 3 * mib + 5, {}, mib, true, mib - block, 4},
        AlignedTrip{"1 MiB less a byte does not", 3 * mib + 5, {}, mib - 1, false, 0, 4},
        AlignedTrip{"--no-align at 1 MiB", 3 * mib + 5, {"--no-align"}, mib, false, 0, 4},
        AlignedTrip{"--align below 1 MiB", 3 * mib + 5, {"--align"}, mib - 1, true, mib - 2 * block, 4},
        AlignedTrip{"-u at 1 MiB stays unpadded", 2 * mib, {"-u"}, mib, false, 0, 3},
        AlignedTrip{"--align -u", 2 * mib, {"--align", "-u"}, mib, true, mib - block, 3},
        AlignedTrip{"-u --align, one block", 3000, {"-u", "--align"}, 8192, true, 4096, 2},
        AlignedTrip{"-r at 1 MiB aligns by default", 3 * mib + 5, {"-r", "2"}, mib, true, mib - block, 4},
        AlignedTrip{"--align -r 1 in two blocks", 5 * 4096 + 1, {"--align", "-r", "1"}, 8192, true, 4096, 6},
        AlignedTrip{"--align -u -r 50%", 100000, {"--align", "-u", "-r", "50%"}, 20000, true, 12288, 12},
        AlignedTrip{"--no-align -r 2 at 1 MiB", 3 * mib, {"--no-align", "-r", "2"}, mib, false, 0, 4}),
    case_name<AlignedTrip>);

// The options come in any order before FILE and SIZE, each once; --align
// at 1 MiB is the default, --no-align there today's layout; one of them
// where FILE and SIZE do not follow is a file's name, as before.
TEST(AlignOptions, CombineInAnyOrderAndNameAFileWhereNothingFollows)
{
    std::mt19937 generator(23);
    const std::string data = random_bytes(3 * mib, generator);
    // Cuts the same data in a fresh directory and returns every file as "name=content", so one
    // comparison of two results covers file names, file count and bytes together. X.BIN is still
    // among them, but it is identical in every run and cannot cause a difference.
    const auto cut_files = [&data](const std::vector<std::string>& args) {
        ScratchDir dir;
        dir.write("X.BIN", data);
        const RunResult result = run_krovet(dir, args);
        // An ASSERT would not compile here, because it returns without a value and this lambda
        // returns a vector.
        EXPECT_EQ(result.status, 0) << result.out;
        std::vector<std::string> files;
        for (const std::string& name : dir.names()) files.push_back(name + "=" + dir.read(name));
        return files;
    };
    EXPECT_EQ(cut_files({"X.BIN", "1m"}), cut_files({"--align", "X.BIN", "1m"}));
    // With -u, 1 MiB does not align by default, so adding --no-align must change nothing.
    EXPECT_EQ(cut_files({"-u", "X.BIN", "1m"}), cut_files({"--no-align", "-u", "X.BIN", "1m"}));
    EXPECT_EQ(cut_files({"--align", "-u", "-r", "2", "X.BIN", "1m"}), cut_files({"-r", "2", "-u", "--align", "X.BIN", "1m"}));
    // Gives the equalities above their weight: they would also hold if the alignment options had
    // no effect at all.
    EXPECT_NE(cut_files({"X.BIN", "1m"}), cut_files({"--no-align", "X.BIN", "1m"}));

    for (const char* name : {"--align", "--no-align"}) {
        ScratchDir dir;
        dir.write(name, "data");
        // Just two arguments, so the first must be taken as FILE and the second as SIZE even
        // though it is spelled like an option.
        const RunResult result = run_krovet(dir, {name, "1k"});
        EXPECT_EQ(result.status, 0) << result.out;
        // Skipping the header by its own offset field leaves the payload, which must be the four
        // bytes of the file.
        EXPECT_EQ(dir.read(std::string(name) + ".001").substr(offset_of(dir.read(std::string(name) + ".001"))), "data");
    }
}

TEST(AlignOptions, RefusesBothOrTwiceAndASizeTooSmallToAlign)
{
    const std::string both = "\nOnly one of --align and --no-align may be given\n" + krovet_usage;
    // 8191 bytes hold one whole block, which the header takes, so no block is left for payload.
    // 8192 is the first size with room for both.
    const std::string too_small = "\nSection size 8191 is too small for aligned sections (8192 at least).\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--align", "--no-align", "IN.BIN", "1m"}, both},
        {{"--no-align", "--align", "IN.BIN", "1m"}, both},
        {{"--align", "--align", "IN.BIN", "1m"}, "\nOption given twice : --align\n" + krovet_usage},
        {{"--align", "IN.BIN", "8191"}, too_small},
        {{"--align", "-u", "IN.BIN", "8191"}, too_small},
        // Too small to align comes before too small for recovery sections.
        {{"--align", "-r", "1", "IN.BIN", "8191"}, too_small},
        {{"--align", "IN.BIN", "100"}, "\nSection size 100 is too small for aligned sections (8192 at least).\n"},
        // Unaligned, as before.
        {{"--no-align", "IN.BIN", "40"}, "\nSection size 40 is too small for a header and one byte of data.\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.write("IN.BIN", std::string(20000, 'x'));
        const RunResult result = run_krovet(dir, c.args);
        // The whole output is compared, so a refusal must print its message and nothing before or
        // after it.
        EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 1) << testing::PrintToString(c.args);
        // The refusal must come before any section file is created: the input is still the only
        // file.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << testing::PrintToString(c.args);
    }
}

// ---- --check and the rebuild on aligned sets harmed ----

const char* const line_end = "its header's line end does not match its payload offset";

struct FillHarm {
    const char* title;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the directory
    // and the number of the last section are passed in instead.
    void (*apply)(const ScratchDir& dir, int last);
    int number;  // the section judged otherwise than ok; 0 for every one, -1 for none
    std::string verdict;
    std::string detail;
};

// Suits fill, where the old byte is known to be NUL and differs from `to`. In random payload the
// byte might already have that value and nothing would change. at() throws when the position is
// beyond the end of the file.
void change_byte(const ScratchDir& dir, const std::string& name, size_t at, char to)
{
    std::string bytes = dir.read(name);
    bytes.at(at) = to;
    dir.write(name, bytes);
}

void flip_byte(const ScratchDir& dir, const std::string& name, size_t at)
{
    std::string bytes = dir.read(name);
    // Flipping a bit always changes the byte, whatever it was, so damage to random payload is
    // certain.
    bytes.at(at) ^= 0x40;
    dir.write(name, bytes);
}

class AlignedSetHarmed : public testing::TestWithParam<FillHarm> {};

// Six sections of 8192, the last short. Check values cover the payload
// only: fill that is not NUL matters only where the payload fails too.
TEST_P(AlignedSetHarmed, IsJudgedByItsPayloadTheFillExplainingWhy)
{
    const FillHarm& h = GetParam();
    std::mt19937 generator(31);
    // Sections of 8192 carry 4096 payload bytes each, so this makes five full sections and a sixth
    // with 100 bytes.
    const std::string data = random_bytes(5 * 4096 + 100, generator);
    ScratchDir dir;
    dir.write("X.BIN", data);
    ASSERT_EQ(run_krovet(dir, {"--align", "X.BIN", "8192"}).status, 0);
    fs::remove(dir.at("X.BIN"));
    const int last = data_sections_in(dir);
    // The cases name sections 2, 3, 4 and 6 outright, so a different count would make them harm
    // the wrong ones.
    ASSERT_EQ(last, 6);
    h.apply(dir, last);
    // Taken after the harm and before plivanto runs, so the comparison at the end shows which
    // files plivanto itself added or removed.
    const std::vector<std::string> before = dir.names();

    std::string tsv = "section\tfile\tpayload_bytes\tverdict\tdetail\n";
    for (int n = 1; n <= last; ++n) {
        // Numbers start at 1, so -1 matches no section and 0 has to be tested for separately.
        const bool harmed = h.number == 0 || h.number == n;
        const std::string section = dir.read(data_name(n));
        // The expected payload size comes from the harmed file as it now is: its length less the
        // offset in its header. A middle section cut by 10 bytes is 8182 long and gives 8182 -
        // 4096 = 4086.
        tsv += std::to_string(n) + "\t" + data_name(n) + "\t" + std::to_string(section.size() - offset_of(section)) + "\t" +
               (harmed ? h.verdict + "\t" + h.detail : std::string("ok\t")) + "\n";
    }
    const RunResult checked = run_plivanto(dir, {"--check-tsv", "X.001"});
    // Only the start is compared, because a summary follows the rows for the sections.
    EXPECT_TRUE(checked.out.starts_with(tsv)) << checked.out << "\nwanted\n" << tsv;
    EXPECT_EQ(checked.status, h.number < 0 ? 0 : 1) << checked.out;

    const RunResult rebuilt = run_plivanto(dir, {"X.001"});
    if (h.number < 0) {
        EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
        // Changed fill must not reach the output: the rebuilt file equals the original data.
        EXPECT_TRUE(dir.read("X.BIN") == data);
        return;
    }
    EXPECT_EQ(rebuilt.status, 1) << rebuilt.out;
    // When every section is harmed, the rebuild is expected to name the first one.
    EXPECT_NE(rebuilt.out.find("\nChecksum error in section : " + data_name(h.number == 0 ? 1 : h.number) + "\n"),
              std::string::npos)
        << rebuilt.out;
    // A refused rebuild leaves the same file names as before, so no partial X.BIN stays behind.
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlignedSetHarmed,
    testing::Values(
        FillHarm{"a fill byte changed, the payload intact",
                 [](const ScratchDir& dir, int) { change_byte(dir, "X.002", 100, 'x'); }, -1, "", ""},
        FillHarm{"the last fill byte changed, the payload intact",
                 [](const ScratchDir& dir, int) { change_byte(dir, "X.003", 4095, '\n'); }, -1, "", ""},
        FillHarm{"a fill byte changed and the payload damaged",
                 [](const ScratchDir& dir, int) {
                     change_byte(dir, "X.002", 100, 'x');
                     // Payload starts at 4096, so this hits its byte 904. The same damage with
                     // intact fill is judged "damaged" in the next case; here the changed fill
                     // turns the verdict into "foreign".
                     flip_byte(dir, "X.002", 5000);
                 },
                 2, "foreign", line_end},
        FillHarm{"the payload damaged, the fill intact",
                 [](const ScratchDir& dir, int) { flip_byte(dir, "X.002", 5000); }, 2, "damaged",
                 "its payload does not match its check value"},
        FillHarm{"a set converted to CR LF",
                 [](const ScratchDir& dir, int last) {
                     // All sections are converted, which is why this case has number 0 and expects
                     // the same verdict in each row.
                     for (int n = 1; n <= last; ++n) dir.write(data_name(n), crlf(dir.read(data_name(n))));
                 },
                 0, "foreign", line_end},
        FillHarm{"a header rewritten with LF",
                 [](const ScratchDir& dir, int) {
                     std::string bytes = dir.read("X.003");
                     // Removes the CR alone. Everything after it moves one byte forward, so the
                     // payload really begins at 4095 while the header still says 4096.
                     bytes.erase(bytes.find("\r\n"), 1);
                     dir.write("X.003", bytes);
                 },
                 3, "foreign", line_end},
        FillHarm{"a truncated middle section",
                 [](const ScratchDir& dir, int) {
                     const std::string bytes = dir.read("X.004");
                     // A section before the last has to be as long as the first, so its length
                     // gives this one away: 4086 payload bytes instead of 4096.
                     dir.write("X.004", bytes.substr(0, bytes.size() - 10));
                 },
                 4, "foreign", "shorter than the first section"},
        FillHarm{"a truncated last section",
                 [](const ScratchDir& dir, int last) {
                     const std::string bytes = dir.read(data_name(last));
                     // The last section may be shorter than the others, so 90 bytes in place of
                     // 100 look plausible and the check value has to reveal the loss.
                     dir.write(data_name(last), bytes.substr(0, bytes.size() - 10));
                 },
                 6, "damaged", "its payload does not match its check value"}),
    case_name<FillHarm>);

// ---- repair ----

// An aligned set with recovery sections, a data section lost and another
// damaged: --check says all can be rebuilt, and the rebuild repairs both.
TEST(AlignedRecovery, RepairsAMissingAndADamagedSection)
{
    struct Case {
        std::vector<std::string> options;
        size_t bytes;
        const char* size;
    };
    const Case cases[] = {
        {{"-r", "2"}, 5 * mib + 300, "1m"},  // aligned by default
        {{"--align", "-r", "2"}, 9 * 4096 + 7, "8192"},
        {{"--align", "-u", "-r", "2"}, 30000, "12288"},
    };
    // One generator serves all the cases in turn, so adding or resizing a case changes the data of
    // those after it.
    std::mt19937 generator(47);
    for (const Case& c : cases) {
        const std::string label = testing::PrintToString(c.options) + " " + c.size;
        const bool uuencode = std::find(c.options.begin(), c.options.end(), "-u") != c.options.end();
        const std::string data = random_bytes(c.bytes, generator);
        ScratchDir dir;
        dir.write("X.BIN", data);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"X.BIN", c.size});
        ASSERT_EQ(run_krovet(dir, args).status, 0) << label;
        // Without the input in place, the X.BIN compared at the end can only have come from the
        // rebuild.
        fs::remove(dir.at("X.BIN"));
        // X.004 is damaged below, so it must exist; the count also has to be taken before X.002 is
        // removed.
        ASSERT_GE(data_sections_in(dir), 4) << label;
        // Makes sure the set really is aligned, which the first case leaves to the default for 1
        // MiB.
        ASSERT_EQ(offset_of(dir.read("X.002")), block) << label;
        fs::remove(dir.at("X.002"));
        const std::string fourth = dir.read("X.004");
        // Counted from the end of the file, the position falls in the payload for every section
        // size used here; a small fixed offset would land in the fill, which check values do not
        // cover.
        flip_byte(dir, "X.004", fourth.size() - 3);

        std::vector<std::string> check{"--check", "X.001"};
        if (uuencode) check.insert(check.begin() + 1, "-u");
        const RunResult checked = run_plivanto(dir, check);
        // Status 2 tells a set that can be repaired from the harmed sets above, which have no
        // recovery sections and give 1.
        EXPECT_EQ(checked.status, 2) << label << "\n" << checked.out;
        // One section missing and one damaged use up both recovery sections, so this is the most
        // that -r 2 can restore.
        EXPECT_NE(checked.out.find(": all can be rebuilt from 2 recovery sections;"), std::string::npos)
            << label << "\n" << checked.out;

        RunOptions options;
        options.close_input = true;  // no answer at the prompt: rebuild what is missing
        const RunResult rebuilt = run_plivanto(dir, uuencode ? std::vector<std::string>{"-u", "X.001"}
                                                             : std::vector<std::string>{"X.001"},
                                               options);
        ASSERT_EQ(rebuilt.status, 0) << label << "\n" << rebuilt.out;
        // Matched as one string, so the two repairs must be reported on consecutive lines in
        // section order, each with its own reason.
        EXPECT_NE(rebuilt.out.find("Repaired section : X.002 (missing)\nRepaired section : X.004 (damaged)\n"),
                  std::string::npos)
            << label << "\n" << rebuilt.out;
        EXPECT_TRUE(dir.read("X.BIN") == data) << label;
    }
}

}  // namespace
