/*
 * Tests the splitter's arithmetic and text output: parsing a section size, building section
 * headers, counting the sections a file needs, and uuencoding with its predicted length. Header
 * length feeds into the count, because a section's data gets only what its header leaves free. The
 * count is therefore checked both against worked numbers and against a slow search that builds
 * real headers. The encoder is read through small blocks and its output compared with literal text
 * and with the prediction.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "program_runner.h"
#include "split.h"

namespace {

TEST(SectionSize, ReadsDigitsWithAnOptionalBinarySuffix)
{
    EXPECT_EQ(parse_section_size("1"), 1u);
    EXPECT_EQ(parse_section_size("1400"), 1400u);
    EXPECT_EQ(parse_section_size("1k"), 1024u);
    EXPECT_EQ(parse_section_size("1400K"), 1400u * 1024);
    EXPECT_EQ(parse_section_size("2m"), 2u << 20);
    EXPECT_EQ(parse_section_size("3G"), 3ull << 30);
    // The last two overflow 64 bits: the first is 2^64 itself, the second 2^34 times 2^30. A zero
    // size is refused like malformed text.
    for (const char* bad : {"", "0", "0k", "k", "-5", "+5", "12x", "1kb", "1.5m", " 12", "12 ",
                            "18446744073709551616", "17179869184g"}) {
        EXPECT_EQ(parse_section_size(bad), std::nullopt) << bad;
    }
}

// The name sits between semicolons in a header line, so a semicolon or line break inside it would
// blur the field's end. Backslashes and colons are accepted.
TEST(HeaderField, RefusesWhitespaceAndSemicolons)
{
    EXPECT_TRUE(fits_header_field("OUT.BIN"));
    EXPECT_TRUE(fits_header_field("C:\\odd-but:fine"));
    for (const char* bad : {"a b", "a;b", "a\tb", "a\nb", "a\rb", "a\vb", "a\fb"}) {
        EXPECT_FALSE(fits_header_field(bad)) << bad;
    }
}

TEST(SectionHeader, CountsItsOwnLengthAsTheOffset)
{
    // 19 bytes up to the last semicolon, 2 digits and CR LF make 23, the number written.
    EXPECT_EQ(section_header("OUT.BIN", 1, 3), "KROVET;OUT.BIN;1;3;23\r\n");
    // The offset's own digits can carry it past a power of ten.
    EXPECT_EQ(section_header(std::string(83, 'n'), 1, 1).size(), 99u);
    // Without the offset there are 98 bytes; two digits would make 100, which needs three, so the
    // result settles at 101.
    const std::string h = section_header(std::string(84, 'n'), 1, 1);
    EXPECT_EQ(h, "KROVET;" + std::string(84, 'n') + ";1;1;101\r\n");
    EXPECT_EQ(h.size(), 101u);
}

TEST(CountSections, FillsEverySectionButTheLast)
{
    const std::string name = "OUT.BIN";  // headers of 23 bytes while n < 10
    // Empty input still takes one section.
    EXPECT_EQ(count_sections(0, 24, name), 1u);
    EXPECT_EQ(count_sections(1, 24, name), 1u);
    EXPECT_EQ(count_sections(2, 24, name), 2u);
    // A 100-byte section less its 23-byte header holds 77 bytes.
    EXPECT_EQ(count_sections(77, 100, name), 1u);
    EXPECT_EQ(count_sections(78, 100, name), 2u);
    EXPECT_EQ(count_sections(9 * 77, 100, name), 9u);
    EXPECT_EQ(count_sections(9 * 77 + 1, 100, name), 10u);
    // With ten sections every header's last-section field is a byte
    // longer, and section 10's number too.
    EXPECT_EQ(count_sections(9 * 76 + 75, 100, name), 10u);
    EXPECT_EQ(count_sections(9 * 76 + 75 + 1, 100, name), 11u);
    // A header that fills the section leaves no data byte, so there is no answer even for empty
    // input.
    EXPECT_EQ(count_sections(0, 23, name), std::nullopt);
    EXPECT_EQ(count_sections(100, 23, name), std::nullopt);
}

// The count, found the slow way: the fewest sections whose real headers
// leave room for every byte.
std::optional<uint64_t> brute_force_count(uint64_t total, uint64_t size, const std::string& name)
{
    uint64_t room = 0;
    bool fits = true;
    for (uint64_t last = 1; last < 100000; ++last) {
        const bool new_digit_count = std::to_string(last).size() != std::to_string(last - 1).size();
        // Normally only the newest section adds room. When `last` goes from 9 to 10, all headers
        // grow and the sum restarts from section 1.
        const uint64_t first_new = new_digit_count ? 1 : last;
        if (new_digit_count) {
            room = 0;
            fits = true;
        }
        // Headers of earlier sections change only when `last` gains a digit.
        for (uint64_t n = first_new; n <= last; ++n) {
            const uint64_t header = section_header(name, n, last).size();
            if (header + 1 > size) fits = false;
            else room += size - header;
        }
        // Giving up is final, since a higher count never makes a header shorter.
        if (!fits) return std::nullopt;
        if (room >= total) return last;
    }
    return std::nullopt;
}

TEST(CountSections, AgreesWithTheSlowWayAcrossDigitBoundaries)
{
    // At size 20 the name "X" leaves 2 bytes in sections 1 to 9 and 1 byte in 10 to 99, so 108
    // bytes fit; a three-digit count leaves section 10 none, and larger totals give no answer.
    for (const uint64_t size : {20u, 21u, 22u, 24u, 30u, 61u}) {
        for (uint64_t total = 0; total < 4000; total += 37) {
            const auto expected = brute_force_count(total, size, "X");
            const auto counted = count_sections(total, size, "X");
            ASSERT_EQ(counted, expected) << "total " << total << " size " << size;
        }
    }
}

std::string encode(const std::string& data, const std::string& name)
{
    const TempFile file(data);
    // One source serves all calls, so reset must clear whatever the previous file left behind.
    static UuencodedSource source;
    source.reset(file.fd(), name);
    std::string text;
    char block[7];  // small reads cross every boundary
    long n = 0;
    while ((n = source.read(block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    // Zero is the normal end; a negative result would also stop the loop, and is caught here.
    EXPECT_EQ(n, 0);
    return text;
}

TEST(Uuencode, WritesTheTraditionalLayout)
{
    EXPECT_EQ(encode("", "e"), "begin 644 e\n`\nend\n");
    EXPECT_EQ(encode("abc", "x.bin"), "begin 644 x.bin\n#86)C\n`\nend\n");
    // Zero bits are written as a backtick, not a space.
    EXPECT_EQ(encode(std::string(3, '\0'), "z"), "begin 644 z\n#````\n`\nend\n");
    // Skips the 12 bytes of "begin 644 m\n". What stays is a full line of 62 bytes (length
    // character M for 45, 60 encoded, newline) and 6 bytes of trailer.
    const std::string line = encode(std::string(45, 'a'), "m").substr(12);
    EXPECT_EQ(line.substr(0, 1), "M");
    EXPECT_EQ(line.size(), 62u + 6u);
}

TEST(Uuencode, PredictsItsOwnLength)
{
    std::string data;
    // The data grows by one byte after each check, so the sizes pass through all remainders of 3
    // and of the 45-byte line.
    for (int size = 0; size <= 400; ++size) {
        EXPECT_EQ(encode(data, "name.bin").size(), uuencoded_size(data.size(), "name.bin")) << size;
        data.push_back(static_cast<char>(size * 7));
    }
    const std::string big(45 * 8192 * 2 + 17, 'q');  // more than two encoder blocks
    EXPECT_EQ(encode(big, "b").size(), uuencoded_size(big.size(), "b"));
}

}  // namespace
