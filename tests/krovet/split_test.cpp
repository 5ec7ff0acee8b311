/*
 * Checks how many sections count_sections gives for a total, a section size and a name. Values
 * worked out by hand come first, then sweeps against brute_force_count, which builds each header
 * and adds up the room it leaves; plain and aligned sections get both. The question is circular:
 * headers carry the last section's number, so the count itself decides how much room there is.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "shared/section.h"
#include "shared/section_layout.h"
#include "krovet/split.h"

namespace {

TEST(CountSections, FillsEverySectionButTheLast)
{
    const std::string name = "OUT.BIN";  // headers of 50 bytes while n < 10
    EXPECT_EQ(count_sections(0, 51, name), 1u);
    EXPECT_EQ(count_sections(1, 51, name), 1u);
    EXPECT_EQ(count_sections(2, 51, name), 2u);
    EXPECT_EQ(count_sections(59, 109, name), 1u);
    EXPECT_EQ(count_sections(60, 109, name), 2u);
    // At 109 a section has 109 - 50 = 59 bytes of room, so nine carry at most 531. Byte 532 needs
    // a tenth, which leaves 58 in the first nine and 57 in the last, 579 in all.
    EXPECT_EQ(count_sections(9 * 59, 109, name), 9u);
    EXPECT_EQ(count_sections(9 * 59 + 1, 109, name), 10u);
    // With ten sections every header's last-section field is a byte
    // longer, and section 10's number too.
    EXPECT_EQ(count_sections(9 * 58 + 57, 109, name), 10u);
    EXPECT_EQ(count_sections(9 * 58 + 57 + 1, 109, name), 11u);
    // The 50-byte header fills the section, so even an empty input has no count.
    EXPECT_EQ(count_sections(0, 50, name), std::nullopt);
    EXPECT_EQ(count_sections(100, 50, name), std::nullopt);
}

// The count, found the slow way: the fewest sections whose real headers
// leave room for every byte.
std::optional<uint64_t> brute_force_count(uint64_t total, uint64_t size, const std::string& name, bool aligned = false)
{
    uint64_t room = 0;
    bool fits = true;
    for (uint64_t last = 1; last < 100000; ++last) {
        const bool new_digit_count = std::to_string(last).size() != std::to_string(last - 1).size();
        const uint64_t first_new = new_digit_count ? 1 : last;
        // A longer last number lengthens the headers already counted, so the sum starts again from
        // section 1.
        if (new_digit_count) {
            room = 0;
            fits = true;
        }
        // Headers of earlier sections change only when `last` gains a digit.
        for (uint64_t n = first_new; n <= last; ++n) {
            const uint64_t header = header_and_fill(name, n, last, aligned).size();
            // The plain subtraction wraps when the header exceeds `size`; the check below then
            // discards it.
            const uint64_t payload = aligned ? (size - std::min(size, header)) / 4096 * 4096 : size - header;
            if (header + 1 > size || payload == 0) fits = false;
            else room += payload;
        }
        // More sections never shorten a header, so no higher count can fit either.
        if (!fits) return std::nullopt;
        if (room >= total) return last;
    }
    return std::nullopt;
}

TEST(CountSections, AgreesWithTheSlowWayAcrossDigitBoundaries)
{
    // X makes headers of 44 bytes: the first four sizes hold nothing, while 79 passes nine
    // sections above 315 bytes and 99 above 3276.
    for (const uint64_t size : {38u, 39u, 40u, 42u, 48u, 79u}) {
        for (uint64_t total = 0; total < 4000; total += 37) {
            const auto expected = brute_force_count(total, size, "X");
            const auto counted = count_sections(total, size, "X");
            ASSERT_EQ(counted, expected) << "total " << total << " size " << size;
        }
    }
}

// Aligned: a head of one block, every payload but the last whole blocks.
TEST(CountSections, AlignedTakesWholeBlocksAfterAHeaderBlock)
{
    const struct {
        uint64_t total;
        uint64_t size;
        std::optional<uint64_t> count;
    } cases[] = {
        {0, 8192, 1},      {4095, 8192, 1},   {4096, 8192, 1},          {4097, 8192, 2},
        {0, 8191, std::nullopt},              {1, 8191, std::nullopt},  {9 * 4096, 12287, 9},
        {9 * 4096 + 1, 12287, 10},            {20 * 4096, 12288, 10},   {20 * 4096 + 1, 12288, 11},
        {uint64_t{1} << 20, uint64_t{1} << 20, 2}, {(uint64_t{1} << 20) - 4096, uint64_t{1} << 20, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_sections(c.total, c.size, "OUT.BIN", true), c.count) << c.total << " in " << c.size;
    }
    // These sizes leave room for zero, one, one, two and three whole blocks.
    for (const uint64_t size : {8191u, 8192u, 12287u, 12288u, 20000u}) {
        for (uint64_t total = 0; total < 200000; total += 997) {
            ASSERT_EQ(count_sections(total, size, "X", true), brute_force_count(total, size, "X", true))
                << "total " << total << " size " << size;
        }
    }
}

}  // namespace
