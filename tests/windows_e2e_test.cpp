// What differs on Windows, checked on the Windows programs under wine: a
// directory given as a section, drive-letter paths, no CR LF added to files
// or to the console, 64-bit sizes past 4 GiB.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "program_runner.h"
#include "section_fixtures.h"

namespace {

using namespace fixtures;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the test running.
#define ONLY_UNDER_WINE()                                                       \
    do {                                                                        \
        if (!under_wine()) GTEST_SKIP() << "only for the Windows programs under wine"; \
    } while (false)

// A path as Windows sees this Linux one: drive Z: is wine's root.
std::string windows_path(const std::string& path)
{
    // Needs an absolute path: "/tmp/x" becomes "Z:\tmp\x".
    std::string converted = "Z:" + path;
    for (char& c : converted) c = c == '/' ? '\\' : c;
    return converted;
}

TEST(Windows, ADirectoryGivenAsASectionCannotBeOpenedAndIsAskedFor)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    write_sections(dir, "A", "OUT", "abcdef", 2);
    // The real second section survives under another name, which is what gets typed at the prompt,
    // while a directory takes its place.
    std::filesystem::rename(dir.at("A.002"), dir.at("moved.002"));
    dir.make_dir("A.002");
    const RunResult result = run_plivanto(dir, {"A.001"}, typing("moved.002\n"));
    EXPECT_EQ(result.out, opening("OUT", "2") + processing("A.001") +
                              "\nError reading file : A.002\nEnter the section[ .002 ] (w/ full path) : " +
                              processing("moved.002") + closing(6));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("OUT"), "abcdef");
    // A directory as the very first section ends with the error alone: the expected output holds
    // no prompt.
    dir.make_dir("D.001");
    EXPECT_EQ(run_plivanto(dir, {"D.001"}).out, "\nError reading file : D.001\n");
}

TEST(Windows, DriveLetterPathsFindTheSectionsBesideTheFirst)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    dir.make_dir("PARTS");
    // The header names a full DOS path, yet the output is expected as plain OUT.BIN in the working
    // directory: the drive and directories are dropped.
    write_sections(dir, "PARTS/A", "C:\\DOS\\OUT.BIN", "abcdef", 3);
    const std::string first = windows_path(dir.at("PARTS/A.001"));
    const RunResult result = run_plivanto(dir, {first});
    // Takes off the four characters of ".001", leaving the stem that every reported section path
    // shares.
    const std::string base = first.substr(0, first.size() - 4);
    EXPECT_EQ(result.out, opening("OUT.BIN", "3") + processing(base + ".001") + processing(base + ".002") +
                              processing(base + ".003") + closing(6));
    EXPECT_EQ(dir.read("OUT.BIN"), "abcdef");
    // krovet takes a drive-letter path too, and names the sections after its file.
    const RunResult cut = run_krovet(dir, {windows_path(dir.at("OUT.BIN")), "100"});
    EXPECT_EQ(cut.status, 0) << cut.out;
    EXPECT_TRUE(dir.exists("OUT.001"));
}

TEST(Windows, NoCrLfIsAddedToFilesOrToTheConsole)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    const std::string text = "line one\nline two\n\n" + all_byte_values(2);
    dir.write("T.TXT", text);
    RunResult result = run_krovet(dir, {"T.TXT", "200"});
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    EXPECT_EQ(dir.read("T.001").substr(0, 60).find("\r\n"), dir.read("T.001").find("\r\n"));  // only the header's
    // Frees the name T.TXT, so the file read back below can only be plivanto's output, and keeps
    // the input for the -u run.
    std::filesystem::rename(dir.at("T.TXT"), dir.at("ORIGINAL"));
    result = run_plivanto(dir, {"T.001"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
    EXPECT_EQ(dir.read("T.TXT"), text);
    result = run_krovet(dir, {"-u", "ORIGINAL", "1k"});
    ASSERT_EQ(result.status, 0) << result.out;
    // Equal offsets put the begin line straight after the header's CR LF, and the pattern has that
    // line end in a bare LF.
    EXPECT_EQ(dir.read("ORIGINAL.001").find("\r\nbegin 644 ORIGINAL\n"), dir.read("ORIGINAL.001").find("\r\n"));
}

TEST(Windows, ASectionOver4GiBIsCombinedAndReportedWhole)
{
    ONLY_UNDER_WINE();
    ScratchDir dir;
    // The section and the combined file each take just over 4 GiB.
    const std::uintmax_t free_bytes = std::filesystem::space(dir.path()).available;
    if (free_bytes < (std::uintmax_t{10} << 30)) GTEST_SKIP() << "needs 10 GiB of free disk";
    // The header does not depend on the payload's length, so it can be written alone and the file
    // extended afterwards.
    const std::string header = section("HUGE", 1, 1, "");
    // Cut to 32 bits this would be 1000, so a narrowed size shows in the report and in the file
    // size.
    const long long payload = (4LL << 30) + 1000;
    dir.write("A.001", header);
    {
        // Opening with both in and out keeps the header already there; out alone would empty the
        // file. The block closes the stream, flushing it, before plivanto runs.
        std::fstream file(dir.at("A.001"), std::ios::binary | std::ios::in | std::ios::out);
        // The four bytes written here end exactly at header plus payload; the gap before them
        // reads as zeros.
        file.seekp(static_cast<std::streamoff>(header.size() + payload - 4));
        file.write("tail", 4);
    }
    const RunResult result = run_plivanto(dir, {"A.001"});
    EXPECT_EQ(result.out, opening("HUGE", "1") + processing("A.001") + closing(payload));
    EXPECT_EQ(std::filesystem::file_size(dir.at("HUGE")), static_cast<std::uintmax_t>(payload));
    std::ifstream output(dir.at("HUGE"), std::ios::binary);
    // The output has no header, so the tail sits at payload - 4, itself past 4 GiB; finding it
    // there shows that the end of the section was copied to the right place.
    output.seekg(payload - 4);
    char last[4] = {};
    output.read(last, 4);
    EXPECT_EQ(std::string(last, 4), "tail");
}

}  // namespace
