#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "plivanto/uu_text.h"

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
