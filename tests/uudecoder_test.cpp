/*
 * Checks uudecoding from the smallest unit up: one character, a group of four, a whole line, then
 * the reader that cuts a file into pieces and the parser of the begin line. Small helpers turn raw
 * output buffers into std::string with an explicit length, so decoded zero bytes take part in the
 * comparisons.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program_runner.h"
#include "uudecoder.h"

namespace {

// The value is (c - 32) & 63, so characters outside the uuencode range wrap instead of failing:
// '`' is 96 - 32 = 64, which masks to 0, and LF is 10 - 32 = -22, which masks to 42.
TEST(Dec, GivesTheLowSixBitsAboveTheSpace)
{
    EXPECT_EQ(DEC(' '), 0);
    EXPECT_EQ(DEC('`'), 0);
    EXPECT_EQ(DEC('!'), 1);
    EXPECT_EQ(DEC('M'), 45);
    EXPECT_EQ(DEC('_'), 63);
    EXPECT_EQ(DEC('\n'), 42);
    EXPECT_EQ(DEC('\r'), 45);
    EXPECT_EQ(DEC('\0'), 32);
    EXPECT_EQ(DEC(static_cast<char>(0xE1)), 1);
}

// TO_DEC moves f past what it wrote, so f - bytes is the count of bytes produced.
std::string to_dec(const char* group, int n)
{
    unsigned char bytes[3] = {};
    unsigned char* f = bytes;
    EXPECT_EQ(TO_DEC(group, f, n), 0);
    return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(f - bytes));
}

// "86)C" holds the values 24, 22, 9 and 35; their 24 bits regroup as 97, 98, 99, which is "abc". A
// count above 3, such as 45, still yields three bytes from one group.
TEST(ToDec, WritesAsManyOfTheThreeBytesAsTheLineOwes)
{
    EXPECT_EQ(to_dec("86)C", 3), "abc");
    EXPECT_EQ(to_dec("86)C", 45), "abc");
    EXPECT_EQ(to_dec("86)C", 2), "ab");
    EXPECT_EQ(to_dec("86)C", 1), "a");
    EXPECT_EQ(to_dec("````", 3), std::string(3, '\0'));
    EXPECT_EQ(to_dec("____", 3), "\xff\xff\xff");
}

// The longest length a line can state is 63, so 64 bytes hold any result.
std::string decoded(const std::string& piece, int expected_count)
{
    unsigned char out[64];
    const int n = decode_line(piece.data(), piece.size(), out);
    EXPECT_EQ(n, expected_count) << piece;
    return n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : std::string();
}

// '#' is 35 - 32 = 3 bytes. '%' is 5: the second group gives only its first two.
TEST(DecodeLine, DecodesByTheLengthCharacter)
{
    EXPECT_EQ(decoded("#86)C\n", 3), "abc");
    EXPECT_EQ(decoded("#86)C\r\n", 3), "abc");
    EXPECT_EQ(decoded("\"86)C\n", 2), "ab");
    EXPECT_EQ(decoded("!86)C\n", 1), "a");
    EXPECT_EQ(decoded("%86)C86)C\n", 5), "abcab");
}

TEST(DecodeLine, AZeroLengthEndsTheBody)
{
    decoded(" \n", -1);
    decoded("`\n", -1);
    decoded("`", -1);
    decoded("", -1);
}

// '&' promises 6 bytes, two groups, but only one is there. In the last case '_' promises 63 bytes,
// or 84 characters, and 78 follow: 19 whole groups give the 57 bytes compared.
TEST(DecodeLine, ReadsPastTheLineEndAsBlanks)
{
    // Trailing blanks lost in transit: the missing group reads as zero.
    EXPECT_EQ(decoded("&86)C\n", 6), std::string("abc\0\0\0", 6));
    // The CR counts as line end too; decoded as a character it would be 45 and spoil the zeros.
    EXPECT_EQ(decoded("&86)C\r\n", 6), std::string("abc\0\0\0", 6));
    // An empty line's LF is its length character: 42 bytes of blanks.
    EXPECT_EQ(decoded("\n", 42), std::string(42, '\0'));
    // The longest length on the longest piece stays inside the buffer.
    EXPECT_EQ(decoded("_" + std::string(78, '_'), 63).substr(0, 57), std::string(57, '\xff'));
}

// Writes `text` to a temporary file and reads it back piece by piece.
std::vector<std::string> pieces_of(const std::string& text)
{
    const TempFile file(text);
    // One reader serves every call, so reset() must drop whatever the previous file left in it.
    static LineReader reader;
    reader.reset(file.fd());
    std::vector<std::string> pieces;
    const char* data = nullptr;
    size_t length = 0;
    // Kept outside the loop so that a normal end can be told from any other result that stops it.
    LineReader::Result result;
    while ((result = reader.next(data, length)) == LineReader::Result::piece) pieces.emplace_back(data, length);
    EXPECT_EQ(result, LineReader::Result::end);
    return pieces;
}

using Pieces = std::vector<std::string>;

// The LF counts towards the 79: 78 letters and their LF still make one piece.
TEST(LineReader, ReadsLinesOfAtMost79Characters)
{
    EXPECT_EQ(pieces_of(""), Pieces{});
    EXPECT_EQ(pieces_of("one\ntwo\n"), (Pieces{"one\n", "two\n"}));
    EXPECT_EQ(pieces_of("\n\nlast"), (Pieces{"\n", "\n", "last"}));
    EXPECT_EQ(pieces_of("cr lf\r\n"), Pieces{"cr lf\r\n"});
    EXPECT_EQ(pieces_of(std::string(78, 'a') + "\n"), Pieces{std::string(78, 'a') + "\n"});
    // 79 characters fill the buffer: the line end comes as a piece of its own.
    EXPECT_EQ(pieces_of(std::string(79, 'a') + "\n"), (Pieces{std::string(79, 'a'), "\n"}));
    EXPECT_EQ(pieces_of(std::string(100, 'b') + "\n"), (Pieces{std::string(79, 'b'), std::string(21, 'b') + "\n"}));
    EXPECT_EQ(pieces_of(std::string(158, 'c')), (Pieces{std::string(79, 'c'), std::string(79, 'c')}));
}

// At 62 bytes a line, 1 MiB ends 32 bytes into the line with k = 16912. The letter changes with k,
// so a repeated or skipped line shows up as well.
TEST(LineReader, KeepsPiecesWholeAcrossItsBlockBoundary)
{
    // Lines of 61 characters and their LF, well past one 1 MiB block.
    std::string text;
    for (int k = 0; k < 40000; ++k) text += "M" + std::string(60, static_cast<char>('A' + k % 26)) + "\n";
    const Pieces pieces = pieces_of(text);
    ASSERT_EQ(pieces.size(), 40000u);
    for (int k = 0; k < 40000; ++k) {
        ASSERT_EQ(pieces[k], "M" + std::string(60, static_cast<char>('A' + k % 26)) + "\n") << k;
    }
}

struct BeginCase {
    const char* line;
    bool parsed;
    int mode;
    const char* name;
};

TEST(BeginLine, ReadsAnOctalModeAndAName)
{
    // In "08" the 8 is no octal digit: the mode ends at 0 and "8" becomes the name, leaving x
    // unread. A name ends at the first blank, and a mode without a name is refused.
    const BeginCase cases[] = {
        {"begin 644 name.bin\n", true, 0644, "name.bin"},
        {"begin 644 name.bin\r\n", true, 0644, "name.bin"},
        {"begin   0755\tspaced  out\n", true, 0755, "spaced"},
        {"begin 644 C:\\DOS\\X.EXE\n", true, 0644, "C:\\DOS\\X.EXE"},
        {"begin -1 x\n", true, -1, "x"},
        {"begin 08 x\n", true, 0, "8"},
        {"begin 644\n", false, 0, ""},
        {"begin 644   \n", false, 0, ""},
        {"begin name\n", false, 0, ""},
        {"begin \n", false, 0, ""},
        {"begin +\n", false, 0, ""},
    };
    for (const auto& c : cases) {
        int16_t mode = 0;
        char dest[128] = "";
        const std::string line = c.line;
        EXPECT_EQ(parse_begin_line(line.data(), line.size(), mode, dest), c.parsed) << c.line;
        if (c.parsed) {
            EXPECT_EQ(mode, c.mode) << c.line;
            EXPECT_STREQ(dest, c.name) << c.line;
        }
    }
}

TEST(BeginLine, StopsAtANulByte)
{
    // The length is given because the constructor would otherwise stop at the NUL.
    const std::string line("begin 644 ab\0cd\n", 16);
    int16_t mode = 0;
    char dest[128] = "";
    ASSERT_TRUE(parse_begin_line(line.data(), line.size(), mode, dest));
    EXPECT_STREQ(dest, "ab");
}

}  // namespace
