#include <gtest/gtest.h>

#include <string>

#include "plivanto/uudecoder.h"

namespace {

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

}  // namespace
