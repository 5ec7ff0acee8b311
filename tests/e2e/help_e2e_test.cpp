// End-to-end: --help, byte for byte: the help text -h shows, then the
// options added since v1.0, then the usage line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

TEST(Help, PlivantoLongHelpAddsTheNewerOptionsBeforeTheUsageLine)
{
    const std::string expected =
        plivanto_help_text +
        "\n" + rule + "\nOptions added since v1.0\n" + rule + "\n"
        "\n1) plivanto --check A.001 - check all A.00*, write nothing:\n"
        "   ok, damaged, missing or foreign, section by section\n"
        "2) plivanto --check -u B.001 - also whether B.UUE would uudecode\n"
        "3) plivanto --check-tsv A.001 - the same, as tab-separated rows\n"
        "   (--check-json A.001: as one JSON document)\n"
        "4) plivanto --raw C.001 - combine headerless pieces C.001, C.002, ...\n"
        "   (split -d, 7-Zip volumes) into C\n"
        "5) plivanto --heal A.001 - write lost or damaged sections of the set\n"
        "   again from its recovery sections, as krovet wrote them\n"
        "6) plivanto A.001 --search DIR - also take sections found in DIR\n"
        "   by their headers, whatever their names\n"
        "7) plivanto -c A.001 | tar x - the file to standard output,\n"
        "   the report to standard error; also with -u and --raw\n"
        "8) plivanto -q A.001 - tell only what goes wrong\n"
        "9) plivanto --version - show the version\n"
        "\nUsage : plivanto ( MSDOS v1.0 )  -u <1st section file>\n";
    ScratchDir dir;
    // Only the first argument is an option: what follows it is ignored.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--help", "A.001"}}) {
        const RunResult result = run_plivanto(dir, args);
        EXPECT_EQ(result.out, expected) << args.size();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(Help, KrovetLongHelpAddsTheNewerOptionsBeforeTheUsageLine)
{
    const std::string expected =
        "\n" + rule + "\nKrovet v1.0 : cuts a file into sections for plivanto\n" + rule + "\n"
        "\nEvery section is at most <section size> bytes, header included;\n"
        "the size may end in k, m or g (1024, 1048576, 1073741824).\n"
        "Sections are written into the current directory.\n"
        "\nExample Usages :\n"
        "1) krovet GAME.EXE 1400k  - cut into GAME.001, GAME.002, ...\n"
        "2) krovet -u PHOTO.JPG 60k - uuencode, then cut into PHOTO.001, ...\n"
        "   (put back with plivanto GAME.001 or plivanto -u PHOTO.001)\n"
        "\n" + rule + "\nOptions added since v1.0\n" + rule + "\n"
        "\n1) krovet -r 2 GAME.EXE 1400k - also write GAME.R01, GAME.R02: any 2\n"
        "   lost or damaged sections of a group can be rebuilt\n"
        "2) krovet -r 10% GAME.EXE 1400k - recovery sections for a tenth more\n"
        "3) krovet --align GAME.EXE 600k - payloads on 4 KiB blocks, which XFS\n"
        "   or Btrfs share rather than copy (by default from 1m, unless -u)\n"
        "4) krovet --no-align GAME.EXE 1400k - header and payload as before\n"
        "5) tar cf - DIR | krovet --name DIR.TAR - 1400k - cut standard input\n"
        "   into DIR.001, DIR.002, ...\n"
        "6) krovet --name MY_GAME.EXE \"MY GAME.EXE\" 1400k - cut a file under the\n"
        "   name its headers carry (they cannot carry a space)\n"
        "7) krovet GAME.EXE 1.5m - sizes as split takes them: K, M, G, T and\n"
        "   KiB, MiB, GiB, TiB are 1024s, KB, MB, GB, TB 1000s; decimals\n"
        "8) krovet -- -GAME.EXE 1400k - \"--\" ends the options\n"
        "9) krovet --version - show the version\n" +
        krovet_usage;
    ScratchDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--help", "FILE", "10"}}) {
        const RunResult result = run_krovet(dir, args);
        EXPECT_EQ(result.out, expected) << args.size();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
