// End-to-end: the built program run in a scratch directory on small section
// files; stdout, exit status and the bytes of every file are compared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/run_table.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

using table::Case;

// The three payloads are 14, 15 and 5 bytes long, which makes the 34 that the rows joining all
// three expect as the output size. Changing a payload's length means changing that number too,
// both in the closing(34) row and in the row that spells its report out.
const std::string payload1 = "first payload\n";
// The tab and the trailing blank must come through untouched: a copy that trimmed whitespace, or
// took it for the end of a header, would change both the bytes and the reported size.
const std::string payload2 = "second\tpayload ";
// Has no line end, so the output must stop right after the last letter, with nothing added.
const std::string payload3 = "third";

// A row gives, in this order: title, files written beforehand, arguments, exact stdout, exit
// status, files expected afterwards with their bytes, names that must not exist, typed input, and
// directories to make. Places are positional, so a row that needs a late one fills those before it
// with {}, while a row may stop early and leave the rest at their defaults. Two rows can differ in
// one place only: typed input "\n" is an empty answer, but no typed input at all is the end of the
// input, and the two end with different messages.
std::vector<Case> cases()
{
    // The expected output is the plain concatenation in section order, with no separator and no
    // trace of the headers.
    const std::string three = payload1 + payload2 + payload3;
    // Shared by two rows, so that the row with a second argument shows the same result as the row
    // without it. B.001 is not in this set, and the run must not miss it.
    const std::vector<File> abc = {
        {"A.001", section("OUT.BIN", 1, 3, payload1)},
        {"A.002", section("OUT.BIN", 2, 3, payload2)},
        {"A.003", section("OUT.BIN", 3, 3, payload3)},
    };
    // With 300 characters it is well past the limit of 255. It serves once as an argument and once
    // as a typed answer, since the two ways in are refused at different points: the first before
    // any output, the second after section 1 has been processed.
    const std::string long_name(300, 'n');

    // Sizes in closing() follow from the row's bytes. "K;OUT;1;2;14" is 12 characters plus CR LF,
    // so offset 14 is the 'a' of "abc". Twenty blanks read from that kept offset add six: 3 + 6 =
    // 9. "x;OUT;;0;1" loses its empty field, so 1 becomes field 4, no offset is left and all 15
    // bytes are copied. For lengths, "x;" + 248 + ";y;0" is 254 characters and passes, one more is
    // refused. A name of 253 + ".X" is 255 and passes as an argument, but 253 + ".001" makes 257.
    return {
        // ---- the entry ----
        {"no argument shows the usage line", {}, {},
         "\nUsage : plivanto ( MSDOS v1.0 )  -u <1st section file>\n", 0},
        {"an unknown option is a section name", {}, {"-x"}, "\nError reading file : -x\n", 1},
        {"options are case-sensitive", {}, {"-H"}, "\nError reading file : -H\n", 1},

        // ---- main paths ----
        {"three sections", abc, {"A.001"},
         "Output file name : OUT.BIN\nLast section : 3\n\n" + rule + "\nProcessing A.001 ...\n"
         "Processing A.002 ...\nProcessing A.003 ...\n" + rule + "\n\nOutput file size : 34\nDone.\n",
         0, {{"OUT.BIN", three}}},
        {"only the first argument is used", abc, {"A.001", "B.001"},
         opening("OUT.BIN", "3") + processing("A.001") + processing("A.002") + processing("A.003") + closing(34),
         0, {{"OUT.BIN", three}}},
        {"every byte value passes unchanged",
         {{"A.001", section("ALL", 1, 2, all_byte_values(3))},
          {"A.002", section("ALL", 2, 2, " \r\n" + all_byte_values())}},
         {"A.001"}, opening("ALL", "2") + processing("A.001") + processing("A.002") + closing(1027),
         0, {{"ALL", all_byte_values(3) + " \r\n" + all_byte_values()}}},
        {"an existing output is replaced",
         {{"A.001", section("OUT", 1, 1, "new")}, {"OUT", "old contents, longer"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + closing(3), 0, {{"OUT", "new"}}},

        // ---- header fields ----
        {"no field 4: nothing copied, empty output", {{"A.001", "x;OUT\r\nignored"}}, {"A.001"},
         opening("OUT", "") + closing(0), 0, {{"OUT", ""}}},
        {"a two-field header names its field without the line end", {{"A.001", "x;OUT\n"}}, {"A.001"},
         opening("OUT", "") + closing(0), 0, {{"OUT", ""}}, {"OUT\n", "OUT\r\n"}},
        {"an empty first section is not a section",
         {{"A.001", ""}}, {"A.001"}, "\nNon-krovetted input file section. Program terminated.\n", 1, {}, {}},
        {"a first line without ';' is not a section",
         {{"A.001", "KROVET OUT 1 1\r\n"}}, {"A.001"},
         "\nNon-krovetted input file section. Program terminated.\n", 1},
        {"a last section of 0 copies nothing", {{"A.001", section("OUT", 1, 0, "data")}}, {"A.001"},
         opening("OUT", "0") + closing(0), 0, {{"OUT", ""}}},
        {"a negative last section copies nothing", {{"A.001", "K;OUT;1;-2;16\r\ndata"}}, {"A.001"},
         opening("OUT", "-2") + closing(0), 0, {{"OUT", ""}}},
        {"a later section lengthens the run",
         {{"A.001", section("OUT", 1, 2, "a")}, {"A.002", section("OUT", 2, 3, "b")},
          {"A.003", section("OUT", 3, 3, "c")}},
         {"A.001"},
         opening("OUT", "2") + processing("A.001") + processing("A.002") + processing("A.003") + closing(3),
         0, {{"OUT", "abc"}}},
        {"a later section shortens the run",
         {{"A.001", section("OUT", 1, 3, "a")}, {"A.002", section("OUT", 2, 2, "b")}}, {"A.001"},
         opening("OUT", "3") + processing("A.001") + processing("A.002") + closing(2), 0, {{"OUT", "ab"}}},
        {"no field 5 in section 1 copies from offset 0, header included",
         {{"A.001", "K;OUT;1;1\r\nabc"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + closing(14), 0, {{"OUT", "K;OUT;1;1\r\nabc"}}},
        {"no field 5 later copies from the previous offset",
         {{"A.001", "K;OUT;1;2;14\r\nabc"}, {"A.002", "K;OUT;2;2\r\n---xyz"}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + processing("A.002") + closing(6), 0,
         {{"OUT", "abcxyz"}}},
        {"an offset past the end copies nothing",
         {{"A.001", "K;OUT;1;1;999\r\nabc"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + closing(0), 0, {{"OUT", ""}}},
        {"a section with no header token keeps the previous values",
         {{"A.001", "K;OUT;1;2;14\r\nabc"}, {"A.002", std::string(20, ' ')}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + closing(9), 0, {{"OUT", "abc" + std::string(6, ' ')}}},
        {"an empty field vanishes and the later fields move up",
         {{"A.001", "x;OUT;;0;1\r\nabc"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + closing(15), 0, {{"OUT", "x;OUT;;0;1\r\nabc"}}},
        {"a header without field 3 prints no progress line",
         {{"A.001", section("OUT", 1, 2, "a")}, {"A.002", "x;OUT\r\n" + std::string(12, '.') + "b"}},
         {"A.001"}, opening("OUT", "2") + processing("A.001") + closing(2), 0, {{"OUT", "ab"}}},
        {"a second ';' after field 4 reads the offset as 0",
         {{"A.001", "x;OUT;y;1;;9\r\nabc"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + closing(17), 0, {{"OUT", "x;OUT;y;1;;9\r\nabc"}}},
        {"without whitespace after the header the payload's digits join the offset",
         {{"A.001", "x;OUT;y;1;10 hello\n"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + closing(9), 0, {{"OUT", "10 hello\n"}}},
        // Every section ever written has a line end after its header.
        {"a first section that ends inside its first line is not a section",
         {{"A.001", "x;OUT;y;1;10 hello"}}, {"A.001"}, "\nNon-krovetted input file section. Program terminated.\n", 1,
         {}, {"OUT"}},
        {"a NUL byte ends the header text",
         {{"A.001", std::string("x;OUT\0;y;1;1\r\n", 15)}}, {"A.001"},
         opening("OUT", "") + closing(0), 0, {{"OUT", ""}}},

        // ---- the prompt ----
        {"a missing section is asked for and the typed path used once",
         {{"A.001", section("OUT", 1, 3, "a")}, {"sub/moved", section("OUT", 2, 3, "b")},
          {"A.003", section("OUT", 3, 3, "c")}},
         {"A.001"},
         opening("OUT", "3") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : " + processing("sub/moved") + processing("A.003") + closing(3),
         0, {{"OUT", "abc"}}, {}, "sub/moved\n", {"sub"}},
        {"a typed answer ends at its first NUL",
         {{"A.001", section("OUT", 1, 2, "a")}, {"sub/p2", section("OUT", 2, 2, "b")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : " + processing("sub/p2") + closing(2),
         0, {{"OUT", "ab"}}, {}, std::string("sub/p2\0junk\n", 12), {"sub"}},
        {"a typed path may end in CR LF",
         {{"A.001", section("OUT", 1, 2, "a")}, {"moved", section("OUT", 2, 2, "b")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : " + processing("moved") + closing(2),
         0, {{"OUT", "ab"}}, {}, "moved\r\n"},
        // A run that fails leaves no file under the output's name.
        {"an empty answer ends the run, leaving no output",
         {{"A.001", section("OUT", 1, 2, "a")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : \nError reading file : . Program terminated.\n",
         1, {}, {"OUT"}, "\n"},
        {"at the end of the input the built name is tried once more",
         {{"A.001", section("OUT", 1, 2, "a")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : \nError reading file : A.002. Program terminated.\n",
         1, {}, {"OUT"}},
        {"a typed path that does not open ends the run",
         {{"A.001", section("OUT", 1, 2, "a")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : \nError reading file : nowhere/A.002. Program terminated.\n",
         1, {}, {"OUT"}, "nowhere/A.002\n"},

        // ---- failures ----
        {"the output cannot be created",
         {{"A.001", section("taken", 1, 1, "a")}}, {"A.001"},
         opening("taken", "1") + "\nError writing file : taken\n", 1, {}, {}, "", {"taken"}},
        {"a section that is a directory cannot be read",
         {{"A.001", section("OUT", 1, 2, "a")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n", 1, {},
         {"OUT"}, "", {"A.002"}},
        {"a negative payload offset is refused",
         {{"A.001", "K;OUT;1;1;-5\r\nabc"}}, {"A.001"},
         opening("OUT", "1") + processing("A.001") + "\nNon-krovetted input file section. Program terminated.\n",
         1, {}, {"OUT"}},
        {"a later section does not rename the output",
         {{"A.001", section("OUT", 1, 2, "a")}, {"A.002", section("OTHER", 2, 2, "b")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + processing("A.002") + closing(2), 0, {{"OUT", "ab"}},
         {"OTHER"}},

        // ---- base names ----
        {"sections are found in the first section's directory",
         {{"parts/A.001", section("OUT", 1, 2, "a")}, {"parts/A.002", section("OUT", 2, 2, "b")}},
         {"parts/A.001"},
         opening("OUT", "2") + processing("parts/A.001") + processing("parts/A.002") + closing(2), 0,
         {{"OUT", "ab"}}, {"parts/OUT"}, "", {"parts"}},
        {"a dot in a directory name is kept",
         {{"v1.0/A.001", section("OUT", 1, 2, "a")}, {"v1.0/A.002", section("OUT", 2, 2, "b")}},
         {"v1.0/A.001"},
         opening("OUT", "2") + processing("v1.0/A.001") + processing("v1.0/A.002") + closing(2), 0,
         {{"OUT", "ab"}}, {}, "", {"v1.0"}},
        {"./ and ../ are kept",
         {{"A.001", section("OUT", 1, 2, "a")}, {"A.002", section("OUT", 2, 2, "b")}},
         {"./A.001"},
         opening("OUT", "2") + processing("./A.001") + processing("./A.002") + closing(2), 0, {{"OUT", "ab"}}},
        {"only the last extension is dropped",
         {{"my.file.001", section("OUT", 1, 2, "a")}, {"my.file.002", section("OUT", 2, 2, "b")}},
         {"my.file.001"},
         opening("OUT", "2") + processing("my.file.001") + processing("my.file.002") + closing(2), 0,
         {{"OUT", "ab"}}},
        {"the typed extension is not used for section 1",
         {{"A.XYZ", section("FROMXYZ", 0, 1, "not copied")}, {"A.001", section("IGNORED", 1, 1, "copied")}},
         {"A.XYZ"},
         opening("FROMXYZ", "1") + processing("A.001") + closing(6), 0, {{"FROMXYZ", "copied"}}, {"IGNORED"}},

        // ---- names from files are not paths ----
        {"a header path is reduced to its file name",
         {{"A.001", section("../escaped", 1, 1, "a")}}, {"A.001"},
         opening("escaped", "1") + processing("A.001") + closing(1), 0, {{"escaped", "a"}}},
        {"an MS-DOS header path is reduced to its file name",
         {{"A.001", section("C:\\DOS\\GAME.EXE", 1, 1, "a")}}, {"A.001"},
         opening("GAME.EXE", "1") + processing("A.001") + closing(1), 0, {{"GAME.EXE", "a"}}},
        {"a header name that is only a directory is refused",
         {{"A.001", section("dir/", 1, 1, "a")}}, {"A.001"}, "\nError writing file : dir/\n", 1},
        {"a header name of .. is refused",
         {{"A.001", section("a/..", 1, 1, "a")}}, {"A.001"}, "\nError writing file : a/..\n", 1},

        // ---- inputs are never destroyed ----
        {"the output may not be the first section",
         {{"A.001", section("A.001", 1, 1, "a")}}, {"A.001"},
         opening("A.001", "1") + "\nError writing file : A.001\n", 1, {{"A.001", section("A.001", 1, 1, "a")}}},
        {"the output may not be a later section",
         {{"A.001", section("A.002", 1, 2, "a")}, {"A.002", section("A.002", 2, 2, "b")}}, {"A.001"},
         opening("A.002", "2") + "\nError writing file : A.002\n", 1, {{"A.002", section("A.002", 2, 2, "b")}}},
        {"a same-named file elsewhere is not an input",
         {{"parts/A.001", section("A.002", 1, 2, "a")}, {"parts/A.002", section("A.002", 2, 2, "b")}},
         {"parts/A.001"},
         opening("A.002", "2") + processing("parts/A.001") + processing("parts/A.002") + closing(2), 0,
         {{"A.002", "ab"}, {"parts/A.002", section("A.002", 2, 2, "b")}}, {}, "", {"parts"}},
        // The file the output is to replace, typed as a section.
        {"a typed path that is the output is refused",
         {{"A.001", section("OUT", 1, 2, "a")}, {"OUT", "older"}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : \nError writing file : OUT\n",
         1, {{"OUT", "older"}}, {}, "OUT\n"},

        // ---- lengths ----
        {"a command-line name over 255 characters is refused", {}, {long_name},
         "\nFile name too long (over 255 characters). Program terminated.\n", 1},
        {"a typed path over 255 characters is refused",
         {{"A.001", section("OUT", 1, 2, "a")}}, {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nError reading file : A.002\n"
         "Enter the section[ .002 ] (w/ full path) : "
         "\nFile name too long (over 255 characters). Program terminated.\n",
         1, {}, {"OUT"}, long_name + "\n"},
        {"a header token over 255 characters is refused",
         {{"A.001", section("OUT", 1, 2, "a")}, {"A.002", "K;OUT;2;2;" + std::string(250, '9') + "\r\n"}},
         {"A.001"},
         opening("OUT", "2") + processing("A.001") + "\nSection header too long (over 255 characters) : A.002\n",
         1, {}, {"OUT"}},
        {"an output name with control bytes is refused, shown with '?'",
         {{"A.001", section("\x1b[2J\x01OUT", 1, 1, "a")}}, {"A.001"},
         "\nError writing file : ?[2J?OUT\n", 1, {}, {"\x1b[2J\x01OUT", "OUT"}},
        {"a first line of 254 characters is taken whole",
         {{"A.001", "x;" + std::string(248, 'n') + ";y;0\r\npayload"}}, {"A.001"},
         opening(std::string(248, 'n'), "0") + closing(0), 0, {{std::string(248, 'n'), ""}}},
        {"a first line over 254 characters is refused before anything is created",
         {{"A.001", "x;" + std::string(249, 'n') + ";y;0\npayload"}}, {"A.001"},
         "\nSection header too long (over 254 characters) : A.001\n", 1, {}, {std::string(249, 'n')}},
        {"a first line over 254 characters without a line end is refused",
         {{"A.001", "x;OUT;1;1;" + std::string(300, '9')}}, {"A.001"},
         "\nSection header too long (over 254 characters) : A.001\n", 1, {}, {"OUT"}},
        {"a section name over 255 characters is refused",
         {{std::string(253, 'b') + ".X", section("OUT", 1, 1, "a")}}, {std::string(253, 'b') + ".X"},
         opening("OUT", "1") + "\nSection file name too long (over 255 characters). Program terminated.\n", 1,
         {}, {"OUT"}},
    };
}

// gtest puts the instantiation's prefix before this suite's name, giving Cases/Combine. That is
// why the plain TEST(Combine, ...) tests further down may use the same name with a different
// fixture. A filter of Combine.* selects only those plain tests; the rows need Cases/Combine.*.
class Combine : public testing::TestWithParam<Case> {};

TEST_P(Combine, ProducesTheExpectedReportStatusAndFiles)
{
    const Case& c = GetParam();
    // The row is found by the text of its title. If the title is reworded in cases(), this string
    // must change with it, or the row will run under wine and meet a prompt it does not expect.
    if (std::string(c.title) == "a section that is a directory cannot be read") {
        // The row expects a read error with no question after it, which needs a system where
        // opening the directory succeeds and only reading it fails. Where the open itself fails,
        // the program takes the section for a missing one and asks for its path.
        SKIP_UNDER_WINE("Windows cannot open a directory as a file: it is asked for (see windows_e2e_test)");
    }
    table::run(c);
}

// cases() uses the payload strings, which are defined above in this same file and so are
// constructed first. gtest demands a different name for each parameter of a suite, so two rows
// must not lead case_name to the same name.
INSTANTIATE_TEST_SUITE_P(Cases, Combine, testing::ValuesIn(cases()), case_name<Case>);

// U+0080 to U+009F encoded in UTF-8 are controls too (C2 9B is a CSI);
// the bytes 0x80 to 0x9F alone are MS-DOS letters (0x90 is CP437's É):
// usable, and shown escaped where a terminal could take them for controls.
TEST(Names, Utf8ControlsAreRefusedAndMsDosLettersStayUsable)
{
    {
        // Each block has its own directory, so the list of names checked at its end holds nothing
        // from another block.
        ScratchDir dir;
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the 2 of "2J" would be read as part of \x9b.
        dir.write("A.001", section("csi\xc2\x9b" "2J", 1, 1, "a"));
        const RunResult result = run_plivanto(dir, {"A.001"});
        // The two bytes C2 9B are one character and give one '?', not two. The refusal is the
        // whole report: the lines with the output name and last section are not printed first.
        EXPECT_EQ(result.out, "\nError writing file : csi?2J\n");
        EXPECT_EQ(result.status, 1);
        // The section must be the only name left, so the refused name was not created in any
        // spelling, shown or raw.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"A.001"});
    }
    {
        ScratchDir dir;
        // Here the bad name is not in the section header, which says B.UUE, but in the begin line
        // of the uuencoded text inside the payload. The escape needs no split this time, since '.'
        // is not a hex digit.
        write_sections(dir, "B", "B.UUE", "begin 644 nel\xc2\x85.txt\n#86)C\n`\nend\n", 1);
        // With -u the name of the file written comes from the begin line, so this run takes the
        // check of names along a second path.
        const RunResult result = run_plivanto(dir, {"-u", "B.001"});
        // Only the end of the report is compared, as this test is about the refusal and not about
        // what -u prints before it.
        EXPECT_TRUE(result.out.ends_with("\nError writing file : nel?.txt\n")) << result.out;
        EXPECT_EQ(result.status, 1);
    }
    ScratchDir dir;
    // A byte 0x90 can only continue a UTF-8 sequence, never start one, so this name is not valid
    // UTF-8. Neither 'T' nor '.' is a hex digit, so both escapes end where they should.
    const std::string name = "\x90T\x90.TXT";
    dir.write("A.001", section(name, 1, 1, "abc"));
    const RunResult result = run_plivanto(dir, {"A.001"});
    // On Windows a name that is no UTF-8 is a DOS program's, read in the
    // OEM code page (437 under wine): 0x90 is É.
    if (under_wine()) {
        // É is C3 89 in UTF-8, so both the report and the file's name on disk carry these two
        // bytes for each 0x90 of the header.
        EXPECT_EQ(result.out, opening("\xc3\x89T\xc3\x89.TXT", "1") + processing("A.001") + closing(3));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(dir.read("\xc3\x89T\xc3\x89.TXT"), "abc");
        // Leaves before the checks below, which expect the raw byte in the file's name and an
        // escape in the report.
        return;
    }
    // The doubled backslash means the report holds four visible characters, \x90, in place of the
    // byte.
    EXPECT_EQ(result.out, opening("\\x90T\\x90.TXT", "1") + processing("A.001") + closing(3));
    EXPECT_EQ(result.status, 0);
    // The file is read back under the raw bytes: the escape belongs to the report alone and must
    // not reach the name on disk.
    EXPECT_EQ(dir.read(name), "abc");
}

TEST(Help, ShowsTheHelpTextThenTheUsageLine)
{
    // The usage line is the same text that a run without arguments prints, so a change to it must
    // be made here and in cases().
    const std::string expected =
        plivanto_help_text +
        "\nUsage : plivanto ( MSDOS v1.0 )  -u <1st section file>\n";
    ScratchDir dir;
    // The third list shows that -h wins over a section name after it: the directory is empty, so
    // an attempt to open A.001 would end in an error. The type is spelled out on the first list
    // only, and the other two take it from there.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"-?"}, {"-h", "A.001"}}) {
        // One directory serves all three runs, since none of them is expected to read or write a
        // file there.
        const RunResult result = run_plivanto(dir, args);
        // args[0] in the message tells which option failed; the first and third lists both show
        // -h.
        EXPECT_EQ(result.out, expected) << args[0];
        EXPECT_EQ(result.status, 0);
    }
}

// The names A.001 and ALIAS differ, so comparing names cannot find the clash. The program has to
// notice that both lead to the same file, or writing the output would destroy its own input.
TEST(Combine, AnOutputNameLinkedToASectionIsRefused)
{
    ScratchDir dir;
    const std::string first = section("ALIAS", 1, 1, "data");
    dir.write("A.001", first);
    // A hard link, not a copy: both names share one file. The test stops here if the link fails,
    // because without it ALIAS would be an ordinary new name and the run would rightly succeed.
    ASSERT_EQ(::link(dir.at("A.001").c_str(), dir.at("ALIAS").c_str()), 0);
    const RunResult result = run_plivanto(dir, {"A.001"});
    // No progress line stands between the opening and the error, so the refusal comes before
    // section 1 is copied.
    EXPECT_EQ(result.out, opening("ALIAS", "1") + "\nError writing file : ALIAS\n");
    EXPECT_EQ(result.status, 1);
    // The section must still hold its header and data byte for byte; an output opened for writing
    // through the link would already have emptied it.
    EXPECT_EQ(dir.read("A.001"), first);
}

}  // namespace

namespace {

using namespace fixtures;

// Sizes past 4 GiB are reported whole. The section is sparse, so only the
// output costs disk space; the test steps aside where that is short.
TEST(Combine, AnOutputOver4GiBIsCombinedAndReportedWhole)
{
    ScratchDir dir;
    // Takes the space available to an ordinary user on the file system that holds the scratch
    // directory, which is where the output will grow.
    const std::uintmax_t free_bytes = std::filesystem::space(dir.path()).available;
    // The shift is done in a 64-bit type, as 10 << 30 does not fit a 32-bit int. The output takes
    // a little over 4 GiB, so the limit leaves room to spare.
    if (free_bytes < (std::uintmax_t{10} << 30)) GTEST_SKIP() << "needs 10 GiB of free disk";

    // An empty payload yields the header alone, and its length is then the offset at which the
    // payload begins.
    const std::string header = section("HUGE", 1, 1, "");
    // 4294967296 + 1000 = 4294968296. A size kept in 32 bits would wrap round to 1000, so a wrong
    // count shows plainly in the report.
    const long long payload = (4LL << 30) + 1000;
    dir.write("A.001", header);
    {
        // Opening with both in and out keeps the header already written; out alone would empty the
        // file.
        std::fstream file(dir.at("A.001"), std::ios::binary | std::ios::in | std::ios::out);
        // Writing four bytes from here ends the file at exactly header.size() + payload. The gap
        // after the header is never written and reads as zeros.
        file.seekp(static_cast<std::streamoff>(header.size() + payload - 4));
        // The stream closes at the end of this block, so the bytes are flushed before the program
        // opens the file.
        file.write("tail", 4);
    }
    const RunResult result = run_plivanto(dir, {"A.001"});
    // The reported size must be that of the payload alone, without the header.
    EXPECT_EQ(result.out, opening("HUGE", "1") + processing("A.001") + closing(payload));
    EXPECT_EQ(result.status, 0);
    // Checks the file itself, since the report could give the right number over an output that is
    // cut short.
    EXPECT_EQ(std::filesystem::file_size(dir.at("HUGE")), static_cast<std::uintmax_t>(payload));
    std::ifstream output(dir.at("HUGE"), std::ios::binary);
    // Seeks to an offset past 4 GiB, so the mark is found only if the copy kept its position
    // beyond that point.
    output.seekg(payload - 4);
    // Zeroed first, so that a read that fails or falls short leaves bytes that cannot match
    // "tail".
    char last[4] = {};
    output.read(last, 4);
    // The length is given because the array has no room for a closing NUL.
    EXPECT_EQ(std::string(last, 4), "tail");
}

}  // namespace
