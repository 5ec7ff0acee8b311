/*
 * Drains a UuencodedSource over a temporary file into a string, then checks that text against
 * exact layouts and its length against uuencoded_size.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/program_runner.h"
#include "krovet/uuencoder.h"

namespace {

std::string encode(const std::string& data, const std::string& name)
{
    const TempFile file(data);
    UuencodedSource source;
    source.reset(file.fd(), name);
    std::string text;
    char block[7];  // small reads cross every boundary
    long n = 0;
    while ((n = source.read(block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    // The loop also stops on a negative result; only zero is a proper end.
    EXPECT_EQ(n, 0);
    return text;
}

TEST(Uuencode, WritesTheTraditionalLayout)
{
    EXPECT_EQ(encode("", "e"), "begin 644 e\n`\nend\n");
    EXPECT_EQ(encode("abc", "x.bin"), "begin 644 x.bin\n#86)C\n`\nend\n");
    EXPECT_EQ(encode(std::string(3, '\0'), "z"), "begin 644 z\n#````\n`\nend\n");
    // Dropping the 12 characters of "begin 644 m\n" leaves one full line, 1 + 60 + LF = 62, and
    // the 6 of "`\nend\n".
    const std::string line = encode(std::string(45, 'a'), "m").substr(12);
    EXPECT_EQ(line.substr(0, 1), "M");
    EXPECT_EQ(line.size(), 62u + 6u);
}

TEST(Uuencode, PredictsItsOwnLength)
{
    std::string data;
    for (int size = 0; size <= 400; ++size) {
        // The data grows after this check, so it holds exactly `size` bytes here, starting from
        // none.
        EXPECT_EQ(encode(data, "name.bin").size(), uuencoded_size(data.size(), "name.bin")) << size;
        data.push_back(static_cast<char>(size * 7));
    }
    const std::string big(45 * 8192 * 2 + 17, 'q');  // more than two encoder blocks
    EXPECT_EQ(encode(big, "b").size(), uuencoded_size(big.size(), "b"));
}

}  // namespace
