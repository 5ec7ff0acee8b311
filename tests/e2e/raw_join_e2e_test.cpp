// End-to-end: plivanto --raw on numbered pieces without headers, as split,
// 7-Zip and other joiners' raw volumes come, written here byte by byte;
// stdout, exit status and the bytes of every file are compared.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/run_table.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;
namespace fs = std::filesystem;

using table::Case;

// `parts` as pieces BASE.<first>, BASE.<first + 1>, ..., numbered with
// `digits` digits at least, as split -d -a writes them.
std::vector<File> pieces(const std::string& base, const std::vector<std::string>& parts, int first = 1,
                         int digits = 3)
{
    // The file list doubles as the input of a table row and as the source of the names the report
    // expects. `base` may hold a directory, as in "parts/x"; the rows that do so also list that
    // directory, so that it exists for the pieces.
    std::vector<File> files;
    for (size_t k = 0; k < parts.size(); ++k) {
        std::string number = std::to_string(first + static_cast<int>(k));
        // Zeros fill the number up to `digits`, and a longer number is left whole. With 3 digits,
        // 1 gets two zeros and becomes 001, while the third piece from 998 is 1000 and gets none.
        // The comparison comes before the subtraction because both are size_t: 3 - 4 would wrap
        // round to a huge count of zeros.
        number.insert(0, number.size() < static_cast<size_t>(digits) ? static_cast<size_t>(digits) - number.size() : 0,
                      '0');
        files.push_back({base + "." + number, parts[k]});
    }
    return files;
}

// Gives both the bytes a join must write and, through size(), the byte count its report must show.
// An empty part adds nothing, which is what the rows with empty pieces expect.
std::string joined(const std::vector<std::string>& parts)
{
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
}

// The report of a join into `output` of the pieces `names`, the last
// numbered `last`.
std::string report(const std::string& output, int last, const std::vector<std::string>& names, long long size)
{
    // `last` is the number of the last piece, not how many there are, and is shown without leading
    // zeros: x.000 to x.002 give "2", x.005 and x.006 give "6". Only a join that succeeds ends
    // with the closing lines, so rows that fail part way build their text from opening and
    // processing instead.
    std::string text = opening(output, std::to_string(last));
    for (const std::string& name : names) text += processing(name);
    return text + closing(size);
}

// Puts stray files beside a regular set: an old output, a piece past a gap, a number spelled with
// other digits. The list is taken by value, so the caller's own stays as it was.
std::vector<File> with(std::vector<File> files, const std::vector<File>& more)
{
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

// The start of the refusal; each row adds the argument as typed and a line end.
const std::string not_a_piece = "\nNot a numbered piece (NAME.000, NAME.001, ...) : ";

std::vector<Case> cases()
{
    // The second piece begins with a space and a line end, and the last one ends with a bare
    // newline, so trimming or converting line ends where pieces meet would change the joined
    // bytes.
    const std::vector<std::string> three = {all_byte_values(2), " \r\n" + all_byte_values(), "tail\n"};
    const long long three_size = static_cast<long long>(joined(three).size());
    // A fixed seed, so that a failing row fails again with the same bytes on the next run.
    std::mt19937 generator(20);
    // Either side of the block a piece is read whole into, and the kernel
    // copies beyond it: each way must give the same bytes.
    const std::vector<std::string> around_block = {
        random_bytes(131071, generator), random_bytes(131072, generator), random_bytes(131073, generator),
        random_bytes(7, generator), random_bytes(300000, generator), random_bytes(1, generator)};
    // Two whole sections with their headers. Their row expects both headers in the output and in
    // the size, since --raw joins bytes and does not rebuild the file the sections hold.
    const std::string krovet1 = section("OUT", 1, 2, "ab");
    const std::string krovet2 = section("OUT", 2, 2, "cd");
    // Cut after its tenth byte into A.001.001 and A.001.002. Dropping the last extension gives
    // A.001, the section's own name, and the report expected has no note about krovet.
    const std::string krovet_section = section("OUT", 1, 1, "the payload of one section");
    // With ".001" added the name has 304 characters. Its row creates no file: the length alone
    // must bring the refusal, ahead of any error about reading.
    const std::string long_name(300, 'n');

    // The expected text shows how far a run gets. A gap, an unreadable first piece or a name
    // without a usable number fails before the opening lines; a directory standing as x.002 fails
    // after x.001 was processed, and one standing as the output fails right after the opening.
    // Rows with a slash in the piece name expect the output in the current directory, without that
    // path. 2147483648 is one more than the largest 32-bit signed int.
    return {
        // ---- sets as splitters cut them ----
        {"pieces numbered from 1 are joined byte for byte", pieces("backup.tar", three), {"--raw", "backup.tar.001"},
         report("backup.tar", 3, {"backup.tar.001", "backup.tar.002", "backup.tar.003"}, three_size), 0,
         {{"backup.tar", joined(three)}}},
        {"pieces numbered from 0", pieces("x", three, 0), {"--raw", "x.000"},
         report("x", 2, {"x.000", "x.001", "x.002"}, three_size), 0, {{"x", joined(three)}}},
        {"four-digit numbers keep their four digits", pieces("x", three, 1, 4), {"--raw", "x.0001"},
         report("x", 3, {"x.0001", "x.0002", "x.0003"}, three_size), 0, {{"x", joined(three)}}},
        {"a join starts at the number named", pieces("x", {"a", "b"}, 5), {"--raw", "x.005"},
         report("x", 6, {"x.005", "x.006"}, 2), 0, {{"x", "ab"}}},
        {"numbers grow past their digits", pieces("x", {"a", "b", "c"}, 998), {"--raw", "x.998"},
         report("x", 1000, {"x.998", "x.999", "x.1000"}, 3), 0, {{"x", "abc"}}},
        {"a single piece", pieces("x", {"only"}), {"--raw", "x.001"}, report("x", 1, {"x.001"}, 4), 0,
         {{"x", "only"}}},
        {"an empty piece joins as nothing", pieces("x", {"ab", "", "cd"}), {"--raw", "x.001"},
         report("x", 3, {"x.001", "x.002", "x.003"}, 4), 0, {{"x", "abcd"}}},
        {"an empty single piece gives an empty file", pieces("x", {""}), {"--raw", "x.001"},
         report("x", 1, {"x.001"}, 0), 0, {{"x", ""}}},
        {"pieces either side of the block size", pieces("x", around_block), {"--raw", "x.001"},
         report("x", 6, {"x.001", "x.002", "x.003", "x.004", "x.005", "x.006"},
                static_cast<long long>(joined(around_block).size())),
         0, {{"x", joined(around_block)}}},
        {"further arguments are ignored", pieces("x", {"a", "b"}), {"--raw", "x.001", "y.001"},
         report("x", 2, {"x.001", "x.002"}, 2), 0, {{"x", "ab"}}},
        {"an existing output is replaced", with(pieces("x", {"new"}), {{"x", "old contents, longer"}}),
         {"--raw", "x.001"}, report("x", 1, {"x.001"}, 3), 0, {{"x", "new"}}},

        // ---- where the set ends ----
        {"a gap before a higher piece is reported and nothing written",
         with(pieces("x", {"a", "b"}), {{"x.004", "d"}}), {"--raw", "x.001"},
         "\nMissing piece : x.003, though x.004 is there. Program terminated.\n", 1, {}, {"x"}},
        {"a gap is seen however far the next piece lies", with(pieces("x", {"a", "b"}), {{"x.040", "d"}}),
         {"--raw", "x.001"}, "\nMissing piece : x.003, though x.040 is there. Program terminated.\n", 1, {},
         {"x"}},
        {"a number spelled with other digits is of another set",
         with(pieces("x", {"a", "b"}), {{"x.0004", "d"}, {"x.4", "d"}}), {"--raw", "x.001"},
         report("x", 2, {"x.001", "x.002"}, 2), 0, {{"x", "ab"}}},
        {"a missing first piece", {}, {"--raw", "x.001"}, "\nError reading file : x.001\n", 1, {}, {"x"}},
        {"a missing first piece before later ones", pieces("x", {"b", "c"}, 2), {"--raw", "x.001"},
         "\nError reading file : x.001\n", 1, {}, {"x"}},
        {"a piece below the one named is noted", pieces("x", {"a", "b", "c"}, 0), {"--raw", "x.001"},
         "Note : x.000 is there too; the join starts at x.001\n" + report("x", 2, {"x.001", "x.002"}, 2), 0,
         {{"x", "bc"}}},

        // ---- what is read ----
        {"a directory among the pieces cannot be read", with(pieces("x", {"a"}), {{"x.003", "c"}}),
         {"--raw", "x.001"}, opening("x", "3") + processing("x.001") + "\nError reading file : x.002\n", 1, {},
         {"x"}, "", {"x.002"}},
        {"a directory as the first piece cannot be read", {}, {"--raw", "x.001"},
         "\nError reading file : x.001\n", 1, {}, {"x"}, "", {"x.001"}},

        // ---- names ----
        {"pieces elsewhere are joined into the current directory",
         pieces("parts/x", {"a", "b"}), {"--raw", "parts/x.001"},
         report("x", 2, {"parts/x.001", "parts/x.002"}, 2), 0, {{"x", "ab"}}, {"parts/x"}, "", {"parts"}},
        {"a dot in a directory name is kept", pieces("v1.0/x", {"a", "b"}), {"--raw", "v1.0/x.001"},
         report("x", 2, {"v1.0/x.001", "v1.0/x.002"}, 2), 0, {{"x", "ab"}}, {}, "", {"v1.0"}},
        {"only the last extension is dropped", pieces("my.file", {"a", "b"}), {"--raw", "my.file.001"},
         report("my.file", 2, {"my.file.001", "my.file.002"}, 2), 0, {{"my.file", "ab"}}},
        {"a name without a numbered extension is refused", {{"x.TXT", "a"}}, {"--raw", "x.TXT"},
         not_a_piece + "x.TXT\n", 1},
        {"a name without any extension is refused", {{"x", "a"}}, {"--raw", "x"}, not_a_piece + "x\n", 1,
         {{"x", "a"}}},
        {"a number past the last one counted is refused", {}, {"--raw", "x.2147483648"},
         not_a_piece + "x.2147483648\n", 1},
        {"an option after --raw is a piece name", {}, {"--raw", "-u"}, not_a_piece + "-u\n", 1},
        {"--raw without a name", {}, {"--raw"}, "\nNo input file specified. Exit.\n", 1},
        {"a name over 255 characters is refused", {}, {"--raw", long_name + ".001"},
         "\nFile name too long (over 255 characters). Program terminated.\n", 1},
        {"an output name with control bytes is refused, shown with '?'", {}, {"--raw", "\x1b[2J\x01x.001"},
         "\nError writing file : ?[2J?x\n", 1},
        {"a piece name that leaves no output name is refused", {}, {"--raw", "sub/.001"},
         "\nError writing file : sub/\n", 1, {}, {}, "", {"sub"}},
        {"an output name of .. is refused", {}, {"--raw", "...001"}, "\nError writing file : ..\n", 1},
        {"an output a directory holds is refused", pieces("x", {"a"}), {"--raw", "x.001"},
         opening("x", "1") + "\nError writing file : x\n", 1, {}, {}, "", {"x"}},

        // ---- krovet's sections ----
        {"a krovet set is joined as bytes, with a note", {{"A.001", krovet1}, {"A.002", krovet2}},
         {"--raw", "A.001"},
         "Note : A.001 is a krovetted section: joined as bytes, headers included (plivanto A.001 rebuilds the "
         "original)\n" + report("A", 2, {"A.001", "A.002"}, static_cast<long long>((krovet1 + krovet2).size())),
         0, {{"A", krovet1 + krovet2}}},
        {"a krovet section cut into pieces is that section again",
         pieces("A.001", {krovet_section.substr(0, 10), krovet_section.substr(10)}), {"--raw", "A.001.001"},
         report("A.001", 2, {"A.001.001", "A.001.002"}, static_cast<long long>(krovet_section.size())), 0,
         {{"A.001", krovet_section}}},
    };
}

class RawJoin : public testing::TestWithParam<Case> {};

TEST_P(RawJoin, ProducesTheExpectedReportStatusAndFiles)
{
    // A new situation needs only a new row in cases(); the tests further down are separate because
    // they need links, FIFOs or devices set up by hand.
    table::run(GetParam());
}

// googletest wants each name given by case_name to be unique within the suite and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RawJoin, testing::ValuesIn(cases()), case_name<Case>);

// The output's name is a piece under another name: writing it would destroy
// the piece.
TEST(RawJoinOutput, AnOutputNameLinkedToAPieceIsRefused)
{
    ScratchDir dir;
    dir.write("x.001", "first");
    dir.write("x.002", "second");
    // A hard link makes x and x.002 one file under two names. Opening x for writing with
    // truncation would empty the second piece before it was read.
    ASSERT_EQ(::link(dir.at("x.002").c_str(), dir.at("x").c_str()), 0);
    const RunResult result = run_plivanto(dir, {"--raw", "x.001"});
    // No "Processing" line is expected: the refusal comes before the first piece is reported, with
    // the set already counted up to 2.
    EXPECT_EQ(result.out, opening("x", "2") + "\nError writing file : x\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.read("x.002"), "second");
    // The refused name must survive too: cleaning up after the failure may not remove or empty it.
    EXPECT_EQ(dir.read("x"), "second");
}

TEST(RawJoinOutput, ALinkOrFifoUnderTheOutputNameIsRefusedAndLeftAsItWas)
{
    SKIP_UNDER_WINE("symbolic links and FIFOs in the current directory are Linux's");
    // The link's target lives in a directory of its own, made once for both rounds, so a write
    // that followed the link would show there.
    ScratchDir outside;
    outside.write("victim", "precious");
    for (const bool fifo : {false, true}) {
        ScratchDir dir;
        dir.write("x.001", "new");
        if (fifo) {
            // Opening a FIFO for writing normally blocks until somebody reads it, and nobody does
            // here: a run that simply opened its output would hang.
            ASSERT_EQ(::mkfifo(dir.at("x").c_str(), 0644), 0);
        } else {
            fs::create_symlink(outside.at("victim"), dir.at("x"));
        }
        const RunResult result = run_plivanto(dir, {"--raw", "x.001"});
        EXPECT_EQ(result.out, opening("x", "1") + "\nError writing file : x\n") << fifo;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(outside.read("victim"), "precious");
        // symlink_status looks at the name itself. A plain status would follow the link and report
        // the regular file behind it, hiding whether the link had been replaced.
        EXPECT_EQ(fs::symlink_status(dir.at("x")).type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
    }
}

// A FIFO or a device among the pieces is refused at once: reading it could
// wait forever or never end.
TEST(RawJoinInput, AFifoOrADeviceAmongThePiecesIsRefusedWithoutWaiting)
{
    SKIP_UNDER_WINE("FIFOs and links to devices are Linux's");
    // Four runs: a FIFO and a device, each as the first piece and as a later one, because the two
    // places fail at different points of the report.
    for (const bool fifo : {true, false}) {
        for (const std::string special : {"x.001", "x.002"}) {
            ScratchDir dir;
            for (const std::string name : {"x.001", "x.002", "x.003"}) dir.write(name, name);
            // The ordinary piece has to go first, as neither mkfifo nor create_symlink replaces an
            // existing name.
            fs::remove(dir.at(special));
            if (fifo) {
                ASSERT_EQ(::mkfifo(dir.at(special).c_str(), 0644), 0);
            } else {
                // Reading /dev/zero never reaches an end of file, so a join that copied it would
                // fill the disk.
                fs::create_symlink("/dev/zero", dir.at(special));
            }
            const RunResult result = run_plivanto(dir, {"--raw", "x.001"});
            // A bad first piece stops the run before the opening lines. A bad second one still
            // counts as part of the set, so the opening gives 3 as the last number and x.001 is
            // processed before the error.
            const std::string expected = special == "x.001" ? "\nError reading file : x.001\n"
                                                            : opening("x", "3") + processing("x.001") +
                                                                  "\nError reading file : x.002\n";
            EXPECT_EQ(result.out, expected) << special << (fifo ? ", a FIFO" : ", a link to /dev/zero");
            EXPECT_EQ(result.status, 1);
            // When x.002 fails, x.001 has already been processed; even so no partial output may be
            // left.
            EXPECT_FALSE(dir.exists("x"));
        }
    }
}

// Pieces reached through links are read as the files they lead to; a
// dangling one is a piece that cannot be read, not the end of the set.
TEST(RawJoinInput, LinksArePiecesAndADanglingOneCannotBeRead)
{
    SKIP_UNDER_WINE("symbolic links are Linux's");
    ScratchDir source;
    source.write("x.001", "ab");
    source.write("x.002", "cd");
    ScratchDir dir;
    // The links carry the piece names and the joined file is expected beside them in `dir`, not in
    // `source` where the bytes are.
    fs::create_symlink(source.at("x.001"), dir.at("x.001"));
    fs::create_symlink(source.at("x.002"), dir.at("x.002"));
    RunResult result = run_plivanto(dir, {"--raw", "x.001"});
    EXPECT_EQ(result.out, report("x", 2, {"x.001", "x.002"}, 4));
    EXPECT_EQ(dir.read("x"), "abcd");

    // Without this, the output of the first join would still be there, and the last check could
    // not tell whether the second run left a file behind.
    fs::remove(dir.at("x"));
    // The target is never created. A search for pieces that followed links would find no x.003,
    // take x.002 as the last and report a complete join of 4 bytes.
    fs::create_symlink(source.at("nothing"), dir.at("x.003"));
    result = run_plivanto(dir, {"--raw", "x.001"});
    // The last number is 3, so the dangling link was counted, and both readable pieces are
    // processed before the failure.
    EXPECT_EQ(result.out, opening("x", "3") + processing("x.001") + processing("x.002") +
                              "\nError reading file : x.003\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(dir.exists("x"));
}

}  // namespace
