// --heal on sets krovet cut, harmed file by file: every pattern of harm the
// recovery sections can mend ends with the very files krovet wrote, each
// harmed one kept beside as NAME.damaged and every sound one untouched;
// every pattern beyond them leaves the directory as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title

using Files = std::map<std::string, std::string>;

// One way of cutting X.BIN with krovet. The healing and refusal tests run once for each kind, and
// the tests outside those two use the first kind, whose length of 3000 and seed of 27 they rely
// on.
struct SetKind {
    const char* title;
    std::vector<std::string> krovet;  // krovet's arguments
    size_t length;                    // of the file cut
    bool from_standard_input;
    // When true, each pair of files is tried with all 25 ordered pairs of harms. When false,
    // HealSet keeps two or three of the 25 per pair, since each pattern costs a fresh directory
    // and two program runs.
    bool every_pair_of_harms;         // or a spread of them
};

// Four or five data sections and two recovery sections in one group.
const std::vector<SetKind> set_kinds = {
    {"unaligned", {"-r", "2", "X.BIN", "1000"}, 3000, false, true},
    {"aligned", {"--align", "-r", "2", "X.BIN", "8192"}, 20000, false, false},
    {"uuencoded", {"-u", "-r", "2", "X.BIN", "1500"}, 3000, false, false},
    {"standard input", {"-r", "2", "--name", "X.BIN", "-", "1000"}, 3000, true, false},
};

// What krovet wrote for `kind`: every file of the set, by name.
Files cut_set(const SetKind& kind)
{
    ScratchDir dir;
    // The fixed seed makes a kind give the same original on every call, so a test can compute the
    // original's CRC-32 again without being handed the bytes.
    const std::string original = fixtures::random_bytes(kind.length, 27);
    RunOptions options;
    if (kind.from_standard_input) {
        // The original goes in through standard input and is never a file in the directory;
        // krovet's --name argument supplies the X.BIN that the sections are named after.
        options.input = original;
    } else {
        dir.write("X.BIN", original);
    }
    const RunResult cut = run_krovet(dir, kind.krovet, options);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
    Files set;
    for (const std::string& name : dir.names()) {
        // The original is left out, so the directories built from this set hold nothing but
        // sections and a heal has to work from those alone.
        if (name != "X.BIN") set[name] = dir.read(name);
    }
    return set;
}

bool is_recovery(const std::string& name)
{
    // A test of the prefix alone: X.R01 matches and X.001 does not. A name shorter than three
    // characters compares unequal and does not throw.
    return name.compare(0, 3, "X.R") == 0;
}

enum class Harm { lose, flip_payload, flip_header, cut, extend };
// The order counts: HealSet picks its spread of pairs by index into this list, so reordering or
// adding a harm changes which pairs the reduced kinds try.
const std::vector<Harm> every_harm = {Harm::lose, Harm::flip_payload, Harm::flip_header, Harm::cut, Harm::extend};

// Takes the bytes by value, so the caller's set stays as krovet wrote it. The flips need a file of
// at least ten bytes. A loss cannot be expressed in bytes and returns them unchanged; write_harmed
// removes the file instead.
std::string harmed(std::string bytes, Harm harm)
{
    switch (harm) {
    // Two thirds of the way in, byte 666 of a 1000-byte file, lies well past the header. XOR with
    // a value other than zero changes the byte whatever it held.
    case Harm::flip_payload: bytes[bytes.size() * 2 / 3] ^= 0x5a; break;
    case Harm::flip_header: bytes[9] ^= 0x01; break;
    case Harm::cut: bytes.resize(bytes.size() / 2); break;
    case Harm::extend: bytes += "extra"; break;
    case Harm::lose: break;
    }
    return bytes;
}

const char* harm_title(Harm harm)
{
    switch (harm) {
    case Harm::lose: return "lost";
    case Harm::flip_payload: return "payload flipped";
    case Harm::flip_header: return "header flipped";
    case Harm::cut: return "cut short";
    case Harm::extend: return "extended";
    }
    // Reached just for a value outside the enumeration. With no default case above, a compiler can
    // warn when a new harm has no title.
    return "";
}

using Pattern = std::vector<std::pair<std::string, Harm>>;

// Labels a failed expectation with the pattern that caused it, such as "X.002 lost; X.R01 cut
// short; ". An empty pattern gives an empty text.
std::string describe(const Pattern& pattern)
{
    std::string text;
    for (const auto& [name, harm] : pattern) text += name + " " + harm_title(harm) + "; ";
    return text;
}

// Lays down the whole set first and then harms it. Each harm starts from the bytes in the set, not
// from the disk, so a pattern should name a file once. A name outside the set throws from at().
void write_harmed(const ScratchDir& dir, const Files& set, const Pattern& pattern)
{
    for (const auto& [name, bytes] : set) dir.write(name, bytes);
    for (const auto& [name, harm] : pattern) {
        if (harm == Harm::lose) {
            fs::remove(dir.at(name));
        } else {
            dir.write(name, harmed(set.at(name), harm));
        }
    }
}

Files files_in(const ScratchDir& dir)
{
    Files files;
    for (const std::string& name : dir.names()) files[name] = dir.read(name);
    return files;
}

// The names under which `found` and `expected` differ, or "".
std::string differences(const Files& found, const Files& expected)
{
    // Two passes are needed: the first finds files that are missing or changed, the second those
    // nobody expected, such as a leftover temporary file. Names are reported rather than contents,
    // which are binary and long.
    std::string names;
    for (const auto& [name, bytes] : expected) {
        const auto at = found.find(name);
        if (at == found.end()) names += name + " missing; ";
        else if (at->second != bytes) names += name + " differs; ";
    }
    for (const auto& [name, bytes] : found) {
        if (!expected.contains(name)) names += name + " is extra; ";
    }
    return names;
}

// Equal bytes do not show that a file was left alone. A file replaced by a new one under the same
// name gets another inode, so comparing inodes before and after tells the two apart.
ino_t inode_of(const ScratchDir& dir, const std::string& name)
{
    struct stat info {};
    EXPECT_EQ(::stat(dir.at(name).c_str(), &info), 0) << name;
    return info.st_ino;
}

// Heals the set harmed as `pattern` says, within what its recovery
// sections mend: krovet's files, the harmed ones kept, the sound ones
// untouched, and a report of each file written.
// The harm `pattern` does to the file `name`, or its end.
Pattern::const_iterator harm_of(const Pattern& pattern, const std::string& name)
{
    // Returns the first match. The result must be compared with the end of the same pattern
    // object.
    return std::find_if(pattern.begin(), pattern.end(), [&name](const auto& p) { return p.first == name; });
}

void expect_healed(const Files& set, const Pattern& pattern)
{
    ScratchDir dir;
    write_harmed(dir, set, pattern);
    std::map<std::string, ino_t> sound;
    // Expected starts as the undamaged set, because healing must restore every name. A file that
    // was harmed but still present adds its harmed bytes under NAME.damaged; a lost one has
    // nothing to keep.
    Files expected = set;
    for (const auto& [name, bytes] : set) {
        const auto harm = harm_of(pattern, name);
        if (harm == pattern.end()) {
            sound[name] = inode_of(dir, name);
        } else if (harm->second != Harm::lose) {
            expected[name + ".damaged"] = harmed(bytes, harm->second);
        }
    }
    // Data sections first, then recovery sections, each in order.
    std::string report;
    // The set is walked twice, once for data and once for recovery sections, and the map's name
    // order gives the order within each. The report thus follows the set and not the order in
    // which the pattern lists its harms.
    for (const bool recovery : {false, true}) {
        for (const auto& [name, bytes] : set) {
            const auto harm = harm_of(pattern, name);
            if (harm == pattern.end() || is_recovery(name) != recovery) continue;
            report += "Healed section : " + name + (harm->second == Harm::lose ? " (missing)\n" : " (damaged)\n");
        }
    }

    const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
    // A failed ASSERT returns from this function and not from the test, so the caller's loops go
    // on to the next pattern.
    ASSERT_EQ(heal.status, 0) << describe(pattern) << heal.out << heal.err;
    EXPECT_EQ(heal.out, report + "Done.\n") << describe(pattern);
    EXPECT_EQ(differences(files_in(dir), expected), "") << describe(pattern);
    for (const auto& [name, inode] : sound) EXPECT_EQ(inode_of(dir, name), inode) << describe(pattern) << name;
    // A second, independent look at the result: the check must pass with the .damaged copies still
    // beside the set, and must find nothing left for --heal to write.
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    EXPECT_EQ(check.status, 0) << describe(pattern) << check.out;
    EXPECT_EQ(check.out.find("--heal would write"), std::string::npos) << describe(pattern) << check.out;
}

class HealSet : public testing::TestWithParam<SetKind> {};

TEST_P(HealSet, EveryPatternOfHarmTheRecoverySectionsMendIsHealedAsKrovetWroteIt)
{
    const Files set = cut_set(GetParam());
    // The pairs below are mendable just because there are two recovery sections, so a cut with
    // another number stops the test here.
    ASSERT_EQ(std::count_if(set.begin(), set.end(), [](const auto& f) { return is_recovery(f.first); }), 2);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : set) names.push_back(name);
    for (const std::string& name : names) {
        for (const Harm harm : every_harm) expect_healed(set, {{name, harm}});
    }
    // Two recovery sections mend any two files.
    for (size_t i = 0; i < names.size(); ++i) {
        // Starting j after i takes each pair of files once; the two loops over harms then cover
        // both ways of dealing two different harms to them.
        for (size_t j = i + 1; j < names.size(); ++j) {
            for (size_t a = 0; a < every_harm.size(); ++a) {
                for (size_t b = 0; b < every_harm.size(); ++b) {
                    // The first condition allows one b for each a, the second drops those of the
                    // wrong parity. For i = 0 and j = 1 it needs b == a and b odd, leaving a
                    // payload flip in both files and a cut in both.
                    const bool spread = (a + i) % every_harm.size() == b && (b + j) % 2 == 0;
                    if (!GetParam().every_pair_of_harms && !spread) continue;
                    // Nothing then tells the recovery sections' plan: see below.
                    const auto unreadable = [](Harm harm) { return harm == Harm::lose || harm == Harm::flip_header; };
                    // Skips four of the 25 combinations, and just for the pair made of both
                    // recovery sections. If one of them is merely cut, extended or flipped in its
                    // payload, the pair is still tried.
                    if (is_recovery(names[i]) && is_recovery(names[j]) && unreadable(every_harm[a]) &&
                        unreadable(every_harm[b])) {
                        continue;
                    }
                    expect_healed(set, {{names[i], every_harm[a]}, {names[j], every_harm[b]}});
                }
            }
        }
    }
}

TEST_P(HealSet, BeyondWhatTheRecoverySectionsMendNothingIsWritten)
{
    const Files set = cut_set(GetParam());
    std::vector<std::string> names;
    for (const auto& [name, bytes] : set) names.push_back(name);
    // Any three files of a set with two recovery sections.
    const std::vector<Harm> destroying = {Harm::lose, Harm::flip_payload, Harm::cut};
    // Counts triples across all three loops, so the harms rotate: turn 0 gives lose, flip, cut and
    // turn 1 gives flip, cut, lose. Each triple gets all three harms, one apiece, so the two
    // recovery sections are never both lost, a case that reads as a set cut without them.
    size_t turn = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            for (size_t k = j + 1; k < names.size(); ++k, ++turn) {
                // Harm that leaves no slice of the file whole: a header
                // alone, or bytes added, the repair sees past.
                const Pattern pattern = {{names[i], destroying[turn % 3]},
                                         {names[j], destroying[(turn + 1) % 3]},
                                         {names[k], destroying[(turn + 2) % 3]}};
                ScratchDir dir;
                write_harmed(dir, set, pattern);
                const Files before = files_in(dir);
                // X.001 is named even in the patterns that lose it; the program must then find the
                // set from the files that remain.
                const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
                EXPECT_EQ(heal.status, 1) << describe(pattern) << heal.out;
                EXPECT_NE(heal.out.find("Nothing written"), std::string::npos) << describe(pattern) << heal.out;
                EXPECT_EQ(heal.out.find("Healed section"), std::string::npos) << describe(pattern) << heal.out;
                // The strictest of the checks: it also catches a .damaged copy or a temporary file
                // left behind by a heal that gave up.
                EXPECT_EQ(differences(files_in(dir), before), "") << describe(pattern);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HealSet, testing::ValuesIn(set_kinds), fixtures::case_name<SetKind>);

// Without a recovery section that holds nothing tells how many there were,
// nor how they fall into groups: with none left, the set reads as one cut
// without them; with some there, none holding, nothing is written.
TEST(Heal, NoRecoverySectionHoldsNothingIsWritten)
{
    const Files set = cut_set(set_kinds[0]);
    for (const Harm second : {Harm::lose, Harm::flip_header}) {
        ScratchDir dir;
        write_harmed(dir, set, {{"X.R01", Harm::lose}, {"X.R02", second}});
        const Files before = files_in(dir);
        const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
        if (second == Harm::lose) {
            EXPECT_EQ(heal.status, 0) << heal.out;
            // The CRC is computed from length 3000 and seed 27, the values cut_set uses for the
            // first kind; a change to either there has to be made here too.
            EXPECT_TRUE(heal.out.ends_with("X.BIN will be rebuilt exactly (CRC-32 " +
                                           fixtures::hex_of(fixtures::crc_of(fixtures::random_bytes(3000, 27))) +
                                           ").\nDone.\n"))
                << heal.out;
        } else {
            EXPECT_EQ(heal.status, 1) << heal.out;
            EXPECT_TRUE(heal.out.ends_with("\nNothing written: no recovery section holds to heal the set from.\n"))
                << heal.out;
        }
        EXPECT_EQ(differences(files_in(dir), before), "");
    }
}

TEST(Heal, AWholeSetIsLeftAsItIs)
{
    const Files set = cut_set(set_kinds[0]);
    ScratchDir dir;
    write_harmed(dir, set, {});
    const ino_t first = inode_of(dir, "X.001");
    const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
    EXPECT_EQ(heal.status, 0) << heal.out;
    EXPECT_EQ(heal.out, "Done.\n");
    EXPECT_EQ(differences(files_in(dir), set), "");
    // The matching inode shows that X.001 was not rewritten with identical bytes, which the
    // comparison of contents above could not reveal.
    EXPECT_EQ(inode_of(dir, "X.001"), first);
}

TEST(Heal, NamedByARecoverySectionWithTheFirstSectionLost)
{
    const Files set = cut_set(set_kinds[0]);
    ScratchDir dir;
    write_harmed(dir, set, {{"X.001", Harm::lose}});
    // The name on the command line is a recovery section's, so the set has to be identified from
    // that file, with X.001 absent.
    const RunResult heal = run_plivanto(dir, {"--heal", "X.R02"});
    EXPECT_EQ(heal.status, 0) << heal.out;
    EXPECT_EQ(heal.out, "Healed section : X.001 (missing)\nDone.\n");
    EXPECT_EQ(differences(files_in(dir), set), "");
}

// A section under another name is found by its header and written back
// under its own: without it three lost sections are more than two
// recovery sections mend.
TEST(Heal, ASectionFoundUnderAnotherNameIsWrittenBackUnderItsOwn)
{
    const Files set = cut_set(set_kinds[0]);
    ScratchDir dir;
    write_harmed(dir, set, {{"X.002", Harm::lose}, {"X.003", Harm::lose}, {"X.004", Harm::lose}});
    // Once this copy is used, two sections are truly lost, exactly what two recovery sections
    // mend. The report still calls X.002 missing, since no file had that name.
    dir.write("X (1).002", set.at("X.002"));
    const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
    EXPECT_EQ(heal.status, 0) << heal.out;
    EXPECT_EQ(heal.out, "Healed section : X.002 (missing)\nHealed section : X.003 (missing)\n"
                        "Healed section : X.004 (missing)\nDone.\n");
    Files expected = set;
    // The misnamed copy stays where it was; healing adds X.002 and does not rename the copy.
    expected["X (1).002"] = set.at("X.002");
    EXPECT_EQ(differences(files_in(dir), expected), "");
}

TEST(Heal, AnOlderDamagedCopyIsNeverWrittenOver)
{
    const Files set = cut_set(set_kinds[0]);
    ScratchDir dir;
    write_harmed(dir, set, {{"X.002", Harm::extend}});
    dir.write("X.002.damaged", "kept from before");
    const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
    EXPECT_EQ(heal.status, 0) << heal.out;
    EXPECT_EQ(dir.read("X.002"), set.at("X.002"));
    EXPECT_EQ(dir.read("X.002.damaged"), "kept from before");
    // With X.002.damaged taken, the harmed bytes go to the same name with -2 added, so both the
    // older copy and the new one survive.
    EXPECT_EQ(dir.read("X.002.damaged-2"), harmed(set.at("X.002"), Harm::extend));
}

TEST(Heal, WithoutRecoverySectionsItSaysWhatIsMissingAndWritesNothing)
{
    ScratchDir dir;
    dir.write("X.BIN", fixtures::random_bytes(3000, 5));
    // Cut without -r. X.BIN stays in the directory beside its sections, and the heal must still
    // refuse rather than draw on it.
    ASSERT_EQ(run_krovet(dir, {"X.BIN", "1000"}).status, 0);
    fs::remove(dir.at("X.002"));
    const Files before = files_in(dir);
    const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
    EXPECT_EQ(heal.status, 1) << heal.out;
    EXPECT_NE(heal.out.find("     2  missing"), std::string::npos) << heal.out;
    EXPECT_TRUE(heal.out.ends_with("\nNothing written: no recovery section holds to heal the set from.\n")) << heal.out;
    EXPECT_EQ(differences(files_in(dir), before), "");
}

TEST(Heal, OnlyASetInTheCurrentDirectory)
{
    const Files set = cut_set(set_kinds[0]);
    ScratchDir dir;
    dir.make_dir("sub");
    for (const auto& [name, bytes] : set) dir.write("sub/" + name, bytes);
    fs::remove(dir.at("sub/X.003"));
    const RunResult heal = run_plivanto(dir, {"--heal", "sub/X.001"});
    EXPECT_EQ(heal.status, 1) << heal.out;
    EXPECT_NE(heal.out.find("Only a set in the current directory is healed : sub/X.001"), std::string::npos)
        << heal.out;
    // The refusal must come before any writing, although one lost section is well within what the
    // two recovery sections could mend.
    EXPECT_FALSE(dir.exists("sub/X.003"));
}

struct CheckCase {
    const char* title;
    Pattern pattern;
    std::string line;  // "" where --heal would write nothing
};

// Holds --check to its forecast: the names it says --heal would write are compared with those a
// real heal then reports.
class CheckSaysWhatHealWrites : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckSaysWhatHealWrites, AsTheHealThatFollowsDoes)
{
    const CheckCase& c = GetParam();
    const Files set = cut_set(set_kinds[0]);
    ScratchDir dir;
    write_harmed(dir, set, c.pattern);
    // Both commands run on the same directory, check first, so the heal meets the harm the check
    // described.
    const RunResult check = run_plivanto(dir, {"--check", "X.001"});
    if (c.line.empty()) {
        EXPECT_EQ(check.out.find("--heal would write"), std::string::npos) << check.out;
    } else {
        EXPECT_TRUE(check.out.ends_with("\n--heal would write : " + c.line + "\n")) << check.out;
    }
    const RunResult heal = run_plivanto(dir, {"--heal", "X.001"});
    std::string written;
    for (size_t at = heal.out.find("Healed section : "); at != std::string::npos;
         at = heal.out.find("Healed section : ", at + 1)) {
        // 17 is the length of "Healed section : ", and the name runs to the next space: "Healed
        // section : X.003 (missing)" gives X.003. A section name containing a space would be cut
        // short.
        const size_t from = at + 17;
        written += (written.empty() ? "" : ", ") + heal.out.substr(from, heal.out.find(' ', from) - from);
    }
    // For an empty line this requires the heal to report nothing written. The exit status is left
    // unchecked, because a whole set succeeds and one beyond repair fails, yet both have an empty
    // line.
    EXPECT_EQ(written, c.line) << heal.out;
}

// Names in a line are joined by a comma and a space, data sections before recovery sections. The
// last case harms three files against two recovery sections, so its line is empty although one of
// the harmed files is itself a recovery section.
const std::vector<CheckCase> check_cases = {
    {"whole", {}, ""},
    {"a data section lost", {{"X.003", Harm::lose}}, "X.003"},
    {"data and recovery", {{"X.002", Harm::flip_payload}, {"X.R01", Harm::lose}}, "X.002, X.R01"},
    {"a recovery section alone", {{"X.R02", Harm::extend}}, "X.R02"},
    {"beyond the recovery sections", {{"X.001", Harm::lose}, {"X.002", Harm::lose}, {"X.R01", Harm::cut}}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckSaysWhatHealWrites, testing::ValuesIn(check_cases), fixtures::case_name<CheckCase>);

}  // namespace
