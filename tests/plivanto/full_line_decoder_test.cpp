#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "plivanto/full_line_decoder.h"
#include "plivanto/uudecoder.h"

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

// On x86 the build holds the vector paths, each its own, and takes the
// fastest this processor runs: a build that left them out would pass the
// tests above on the scalar path alone.
TEST(FullLines, X86BuildsHoldTheVectorPathsAndTakeTheFastest)
{
    const FullLinePaths& paths = full_line_paths();
    EXPECT_NE(paths.ssse3, &decode_full_line_scalar);
    EXPECT_NE(paths.avx2, &decode_full_line_scalar);
    EXPECT_NE(paths.ssse3, paths.avx2);
    DecoderPath fastest = DecoderPath::scalar;
    if (__builtin_cpu_supports("ssse3")) fastest = DecoderPath::ssse3;
    if (__builtin_cpu_supports("avx2")) fastest = DecoderPath::avx2;
    EXPECT_EQ(static_cast<int>(best_decoder_path()), static_cast<int>(fastest)) << "0 scalar, 1 SSSE3, 2 AVX2";
}

}  // namespace
