#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "krovet/section_size.h"

namespace {

constexpr uint64_t kib = 1024;
constexpr uint64_t mib = kib * 1024;
constexpr uint64_t gib = mib * 1024;
constexpr uint64_t tib = gib * 1024;

TEST(SectionSize, ReadsTheFormsSplitTakes)
{
    struct Case {
        const char* text;
        uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"1", 1},
        {"1400", 1400},
        // The one-letter suffixes, as before, and T: powers of 1024.
        {"1k", kib},
        {"1400K", 1400 * kib},
        {"2m", 2 * mib},
        {"3G", 3 * gib},
        {"1T", tib},
        {"1t", tib},
        // With B, powers of 1000; with iB, of 1024; in either case.
        {"10KB", 10000},
        {"10kb", 10000},
        {"10MB", 10000000},
        {"2GB", 2000000000},
        {"1TB", 1000000000000},
        {"10KiB", 10 * kib},
        {"10MiB", 10 * mib},
        {"10mib", 10 * mib},
        {"10MIB", 10 * mib},
        {"1GiB", gib},
        {"1TiB", tib},
        // Fractions, rounded down to a byte.
        {"1.5m", 1572864},
        {"1.5MB", 1500000},
        {"0.5k", 512},
        {"1.0009k", 1024},
        {"1.001k", 1025},
        {"2.5", 2},
        // 1 / 2^40 of a TiB, exactly, is a byte: every digit counts.
        {"0.0000000000009094947017729282379150390625T", 1},
        // The largest there is.
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551615.99", UINT64_MAX},
        {"16777215T", UINT64_MAX - tib + 1},
        {"17179869183g", UINT64_MAX - gib + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_section_size(c.text), c.bytes) << c.text;
    }
}

// Zero includes what rounds down to no byte.
TEST(SectionSize, RefusesWhatIsMalformedZeroOrTooLarge)
{
    for (const char* bad :
         {"", "0", "0k", "0.0m", "0.1", "0.0000000000009094947017729282379150390624T", "k", "KiB", "-5", "-1.5m", "+5", "12x", "1kk", "1ki", "1Kbb", "1B", "1iB", "1P",
          "1.", ".5m", "1..5", "1.5.3", "1,5m", "1e6", "0x10", " 12", "12 ", "1 k", "1k ", "18446744073709551616",
          "17179869184g", "16777216T", "18446744073709551.616KB", "99999999999999999999999999T"}) {
        EXPECT_EQ(parse_section_size(bad), std::nullopt) << bad;
    }
}

}  // namespace
