#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "plivanto/uudecoder.h"

namespace {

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

std::string to_dec(const char* group, int n)
{
    unsigned char bytes[3] = {};
    unsigned char* f = bytes;
    EXPECT_EQ(TO_DEC(group, f, n), 0);
    return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(f - bytes));
}

TEST(ToDec, WritesAsManyOfTheThreeBytesAsTheLineOwes)
{
    EXPECT_EQ(to_dec("86)C", 3), "abc");
    EXPECT_EQ(to_dec("86)C", 45), "abc");
    EXPECT_EQ(to_dec("86)C", 2), "ab");
    EXPECT_EQ(to_dec("86)C", 1), "a");
    EXPECT_EQ(to_dec("````", 3), std::string(3, '\0'));
    EXPECT_EQ(to_dec("____", 3), "\xff\xff\xff");
}

std::string decoded(const std::string& piece, int expected_count)
{
    unsigned char out[64];
    const int n = decode_line(piece.data(), piece.size(), out);
    EXPECT_EQ(n, expected_count) << piece;
    return n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : std::string();
}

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

TEST(DecodeLine, ReadsPastTheLineEndAsBlanks)
{
    // Trailing blanks lost in transit: the missing group reads as zero.
    EXPECT_EQ(decoded("&86)C\n", 6), std::string("abc\0\0\0", 6));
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
    static LineReader reader;
    reader.reset(file.fd());
    std::vector<std::string> pieces;
    const char* data = nullptr;
    size_t length = 0;
    LineReader::Result result;
    while ((result = reader.next(data, length)) == LineReader::Result::piece) pieces.emplace_back(data, length);
    EXPECT_EQ(result, LineReader::Result::end);
    return pieces;
}

using Pieces = std::vector<std::string>;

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
    const std::string line("begin 644 ab\0cd\n", 16);
    int16_t mode = 0;
    char dest[128] = "";
    ASSERT_TRUE(parse_begin_line(line.data(), line.size(), mode, dest));
    EXPECT_STREQ(dest, "ab");
}

}  // namespace

namespace {

// Random text of full lines and of lines that only look like them: other
// length characters, a LF inside, a CR LF end, short and long lines (one
// with CR LF as long as a full line with LF), and every byte value among
// the characters.
std::string mixed_lines(std::mt19937& generator, int count)
{
    std::string text;
    for (int k = 0; k < count; ++k) {
        const int kind = static_cast<int>(generator() % 9);
        std::string chars(60, ' ');
        for (char& c : chars) c = static_cast<char>(kind == 7 ? generator() & 0xFF : 32 + generator() % 64);
        if (kind == 7) std::replace(chars.begin(), chars.end(), '\n', 'x');
        switch (kind) {
        case 0: text += "M" + chars + "\r\n"; break;
        case 1: text += static_cast<char>(32 + generator() % 64) + chars + "\n"; break;
        case 2: chars[generator() % 60] = '\n'; text += "M" + chars + "\n"; break;
        case 3: text += "M" + chars.substr(0, generator() % 60) + "\n"; break;
        case 4: text += "M" + chars + chars.substr(0, generator() % 30) + "\n"; break;
        case 5: text += "M" + chars.substr(0, 59) + "\r\n"; break;  // one short, as long as a full LF line
        default: text += "M" + chars + "\n"; break;
        }
    }
    return text;
}

// What the line decoder makes of the full lines at the start of `text`.
std::string by_lines(const std::string& text, size_t& used)
{
    std::string bytes;
    used = 0;
    while (text.size() - used >= 62 && text[used] == 'M') {
        const size_t end = text.find('\n', used);
        const size_t length = end - used + 1;
        const bool full = (length == 62 && text[used + 60] != '\r') || (length == 63 && text[used + 61] == '\r');
        if (end == std::string::npos || !full) break;
        unsigned char out[64];
        EXPECT_EQ(decode_line(text.data() + used, length, out), 45);
        bytes.append(reinterpret_cast<const char*>(out), 45);
        used += length;
    }
    return bytes;
}

TEST(FullLines, EveryPathDecodesAsTheLineDecoder)
{
    std::vector<DecoderPath> paths{DecoderPath::scalar};
    if (__builtin_cpu_supports("ssse3")) paths.push_back(DecoderPath::ssse3);
    if (__builtin_cpu_supports("avx2")) paths.push_back(DecoderPath::avx2);
    std::mt19937 generator(23);
    for (int round = 0; round < 300; ++round) {
        const std::string text = mixed_lines(generator, 1 + static_cast<int>(generator() % 20));
        size_t expected_used = 0;
        const std::string expected = by_lines(text, expected_used);
        for (const DecoderPath path : paths) {
            std::vector<unsigned char> out(4096);
            size_t produced = 0;
            // Cut short anywhere: a line that may go on is never taken.
            const size_t size = generator() % 4 == 0 ? generator() % (text.size() + 1) : text.size();
            size_t prefix_used = 0;
            const std::string prefix = by_lines(text.substr(0, size), prefix_used);
            const size_t used = decode_full_lines(text.data(), size, out.data(), out.size(), path, produced);
            EXPECT_EQ(used, std::min(prefix_used, expected_used)) << round;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), produced), prefix.substr(0, produced))
                << "round " << round << ", path " << static_cast<int>(path);
            EXPECT_EQ(produced, used == expected_used ? expected.size() : prefix.size()) << round;
        }
    }
}

TEST(FullLines, StopWhereTheOutputHasNoRoom)
{
    const std::string line = "M" + std::string(60, '!') + "\n";
    const std::string text = line + line + line;
    for (const DecoderPath path : {DecoderPath::scalar, best_decoder_path()}) {
        std::vector<unsigned char> out(2 * 45 + 8);
        size_t produced = 0;
        EXPECT_EQ(decode_full_lines(text.data(), text.size(), out.data(), out.size(), path, produced), 2 * line.size());
        EXPECT_EQ(produced, 90u);
    }
}

}  // namespace
