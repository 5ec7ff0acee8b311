#include <gtest/gtest.h>

#include <random>
#include <string>

#include "plivanto/script_text.h"

namespace {

struct TextCase {
    std::string bytes;
    bool utf8;
    std::string tsv;
    std::string json;
};

TEST(ScriptText, EveryNameIsEscapedForBothForms)
{
    const TextCase cases[] = {
        {"A.001", true, "A.001", "\"A.001\""},
        {"", true, "", "\"\""},
        {"a\tb\nc\rd", true, "a\\tb\\nc\\rd", "\"a\\tb\\nc\\rd\""},
        // A backslash is doubled, so that "\t" written by hand stays two
        // characters.
        {"dir\\t\\x41", true, "dir\\\\t\\\\x41", "\"dir\\\\t\\\\x41\""},
        {"say \"hi\"", true, "say \"hi\"", "\"say \\\"hi\\\"\""},
        {std::string("nul\0x", 5), true, "nul\\x00x", "\"nul\\u0000x\""},
        {"esc\x1b[0m del\x7f", true, "esc\\x1b[0m del\\x7f", "\"esc\\u001b[0m del\\u007f\""},
        // U+0085 and U+009B: controls, as UTF-8 encodes them.
        {"nel\xc2\x85 csi\xc2\x9b", true, "nel\\xc2\\x85 csi\\xc2\\x9b", "\"nel\\u0085 csi\\u009b\""},
        // Letters stay as they are: U+00E9, U+0100, U+20AC, U+1F600.
        {"caf\xc3\xa9 \xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Latin-1 and CP437 bytes, a lead byte cut short, a lone
        // continuation byte.
        {"caf\xe9", false, "caf\\xe9", "\"caf\\ufffd\""},
        {"\x90T.TXT", false, "\\x90T.TXT", "\"\\ufffdT.TXT\""},
        {"\xe2\x82", false, "\\xe2\\x82", "\"\\ufffd\\ufffd\""},
        {"\x80", false, "\\x80", "\"\\ufffd\""},
        // Overlong forms, a surrogate, past U+10FFFF, bytes never used.
        {"\xc0\xaf", false, "\\xc0\\xaf", "\"\\ufffd\\ufffd\""},
        {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", false, "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xf5\xff", false, "\\xf5\\xff", "\"\\ufffd\\ufffd\""},
        // The highest of each length, and a surrogate's neighbour.
        {"\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf", true, "\\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf",
         "\"\\u007f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf\""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(is_utf8(c.bytes), c.utf8) << c.tsv;
        EXPECT_EQ(tsv_field(c.bytes), c.tsv) << c.tsv;
        EXPECT_EQ(json_string(c.bytes), c.json) << c.tsv;
    }
    EXPECT_EQ(hex_of("caf\xe9\x01"), "636166e901");
}

// The unescaping the manual gives scripts: "\\", "\t", "\n", "\r" and
// "\xHH".
std::string unescaped(const std::string& field)
{
    std::string bytes;
    for (size_t k = 0; k < field.size(); ++k) {
        if (field[k] != '\\') {
            bytes += field[k];
            continue;
        }
        const char kind = field.at(++k);
        if (kind == 'x') {
            bytes += static_cast<char>(std::stoi(field.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            bytes += kind == 't' ? '\t' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind;
        }
    }
    return bytes;
}

// Random names, of every byte value and of pieces of UTF-8: the field is
// UTF-8, one field of one line, and gives the name back; the JSON string
// is UTF-8 with no control character in it.
TEST(ScriptText, AnyBytesComeBackFromTheFieldAndMakeAValidString)
{
    std::mt19937 generator(28);
    const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x85", "\\", "\\x41", "\t", "\"", "\xed\xa0\x80"};
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::string name;
        const size_t length = generator() % 12;
        for (size_t k = 0; k < length; ++k) {
            if (generator() % 2 == 0) {
                name += static_cast<char>(generator() % 256);
            } else {
                name += pieces[generator() % std::size(pieces)];
            }
        }
        const std::string field = tsv_field(name);
        EXPECT_TRUE(is_utf8(field)) << field;
        EXPECT_EQ(field.find_first_of(std::string("\t\n\r\0", 4)), std::string::npos) << field;
        EXPECT_EQ(unescaped(field), name) << field;
        const std::string json = json_string(name);
        EXPECT_TRUE(is_utf8(json)) << json;
        for (const char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << json;
    }
}

}  // namespace
