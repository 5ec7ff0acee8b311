#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plivanto/line_reader.h"
#include "support/program_runner.h"

namespace {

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

}  // namespace
