/*
 * Exercises the helpers that name section files, build and parse their header lines, and compute
 * their CRCs. Tables of inputs are walked in loops that stream the input into most failure
 * messages, so one bad row doesn't hide the rest. The token tests read from a real descriptor,
 * because read_header_token pulls its bytes through a caller's block. Header tests feed
 * section_header's output back into header_form, so writer and reader are held to the same format.
 * The CRC tests at the end use zlib as the oracle. No test leaves state for another, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "shared/file_ops.h"
#include "shared/section.h"
#include "shared/section_layout.h"

namespace {

struct ExtensionCase {
    int32_t number;
    const char* extension;
};

TEST(GetExtension, PadsToThreeDigitsAndGrowsBeyond)
{
    // Rows sit on both sides of each change of width: 9 and 10, 99 and 100, then 999 and 1000,
    // where padding no longer adds anything. 32767 and 32768 straddle the signed 16-bit limit.
    // 2147483647 is the largest int32_t and gives the longest text, 11 characters, so
    // extension_buffer_size must allow 12 with the terminator.
    const ExtensionCase cases[] = {
        {1, ".001"},     {9, ".009"},       {10, ".010"},       {99, ".099"},
        {100, ".100"},   {999, ".999"},     {1000, ".1000"},    {32767, ".32767"},
        {32768, ".32768"}, {40000, ".40000"}, {2147483647, ".2147483647"},
    };
    for (const auto& c : cases) {
        char extension[extension_buffer_size];
        get_extension(c.number, extension);
        EXPECT_STREQ(extension, c.extension) << c.number;
        // The full file name must end in the very extension get_extension wrote, so the two
        // functions can't drift apart.
        EXPECT_EQ(section_file_name("C:\\PARTS\\A", c.number), std::string("C:\\PARTS\\A") + c.extension);
    }
}

// Shared by the tables for base names, last components and line ends; what `expected` means
// depends on the test.
struct NameCase {
    const char* name;
    const char* expected;
};

TEST(BaseName, DropsOnlyTheLastComponentsExtension)
{
    // Only a dot after the last separator starts an extension: "dir.d/noext" stays whole, and
    // "my.file.001" loses just ".001". A lone final dot goes too, so "A." becomes "A".
    const NameCase cases[] = {
        {"A.001", "A"},
        {"parts/A.001", "parts/A"},
        {"v1.0/A.001", "v1.0/A"},
        {"../x/A.001", "../x/A"},
        {"./A.001", "./A"},
        {"my.file.001", "my.file"},
        {"A.XYZ", "A"},
        {"C:\\PARTS\\A.001", "C:\\PARTS\\A"},
        {"C:\\V1.0\\A.001", "C:\\V1.0\\A"},
        {"..\\A.001", "..\\A"},
        {"C:A.001", "C:A"},
        {"noext", "noext"},
        {"dir.d/noext", "dir.d/noext"},
        {"A.", "A"},
    };
    for (const auto& c : cases) {
        // base_name_length gives a count and not a string, so the prefix of that length is what
        // gets compared.
        EXPECT_EQ(std::string(c.name, base_name_length(c.name)), c.expected) << c.name;
    }
}

TEST(LastPathComponent, CutsAtSlashBackslashAndDrive)
{
    // The result can be empty ("dir/") or ".." ("a\\.."). Both are names is_unusable_file_name
    // refuses, so cutting a path down is not enough by itself to get a usable name.
    const NameCase cases[] = {
        {"OUT.BIN", "OUT.BIN"},
        {"../evil/x", "x"},
        {"/etc/passwd", "passwd"},
        {"C:\\DOS\\GAME.EXE", "GAME.EXE"},
        {"C:NAME", "NAME"},
        {"dir/", ""},
        {"a\\..", ".."},
    };
    for (const auto& c : cases) EXPECT_STREQ(last_dos_component(c.name), c.expected) << c.name;
}

TEST(UnusableFileName, RefusesEmptyDotAndDotDot)
{
    // Only the empty name and the exact names "." and ".." are refused. "..." passes here, though
    // windows_reserves_name below claims it for its trailing dots.
    EXPECT_TRUE(is_unusable_file_name(""));
    EXPECT_TRUE(is_unusable_file_name("."));
    EXPECT_TRUE(is_unusable_file_name(".."));
    EXPECT_FALSE(is_unusable_file_name("..."));
    EXPECT_FALSE(is_unusable_file_name(".x"));
}

// Windows keeps device names in any case and with any extension, trims
// trailing dots and blanks, and takes "A:B" for a stream; names close to
// them are plain names.
TEST(WindowsReservedName, DevicesTrimmedNamesAndStreams)
{
    // A device name is matched up to the first dot, so "nul.tar.gz" is reserved, and blanks before
    // that dot are ignored, as in "CON .txt".
    for (const char* name : {"CON", "con", "Con.txt", "NUL", "nul.tar.gz", "AUX", "PRN.x", "COM1", "com9.bin", "LPT1",
                             "lpt9", "CON .txt", "COM\xC2\xB9", "lpt\xC2\xB3.log", "name.", "name ", "...", "a:b", "A.TXT:hidden"}) {
        EXPECT_TRUE(windows_reserves_name(name)) << name;
    }
    // The near misses: COM needs a single digit from 1 up, so COM0 and COM10 are plain, as is LPT
    // with no digit. The empty name, "." and ".." are not reserved either; is_unusable_file_name
    // is what refuses them.
    for (const char* name : {"", ".", "..", "CONS", "CON1", "XCON", "NULL.txt", "COM0", "COM10", "LPT", "COM\xC2\xB4", "A.001",
                             "con_tent.txt", ".con", "\xe4\xbd\xa0\xe5\xa5\xbd.txt"}) {
        EXPECT_FALSE(windows_reserves_name(name)) << name;
    }
    // Elsewhere such names are files like any other.
    EXPECT_FALSE(is_unusable_file_name("CON.txt"));
    // A byte above 0x7F comes back unchanged.
    EXPECT_EQ(name_read_from_file("CAF\x90.TXT"), "CAF\x90.TXT");
}

struct SplitCase {
    const char* text;
    std::vector<std::string> fields;  // fields 1 to 4, as many as found
    const char* rest;                 // field 5, or nullptr when absent
};

TEST(FieldSplitting, BehavesLikeStrtokWithTheRestAsFieldFive)
{
    // In the first four fields a run of semicolons counts as one separator, so "x;NAME;;3;120"
    // makes 120 the fourth field and leaves no rest. The rest is taken verbatim after a single
    // separator: "x;N;y;3;;120" leaves ";120". A rest with no characters is reported as nullptr,
    // not as an empty string.
    const SplitCase cases[] = {
        {"x;NAME;y;3;120", {"x", "NAME", "y", "3"}, "120"},
        {"a;;c", {"a", "c"}, nullptr},
        {";;lead;x", {"lead", "x"}, nullptr},
        {"x;NAME;;3;120", {"x", "NAME", "3", "120"}, nullptr},
        {"x;N;y;3;;120", {"x", "N", "y", "3"}, ";120"},
        {"x;N;y;3;120;junk", {"x", "N", "y", "3"}, "120;junk"},
        {"x;N;y;3;", {"x", "N", "y", "3"}, nullptr},
        {"nofield", {"nofield"}, nullptr},
        {"", {}, nullptr},
    };
    for (const auto& c : cases) {
        // Splitting writes into the text, so each literal is copied to a writable buffer first.
        char buffer[256];
        std::strcpy(buffer, c.text);
        char* cursor = buffer;
        std::vector<std::string> found;
        // All four calls are made even when the text runs out early, so next_field has to keep
        // returning nullptr once it reaches the end; the empty text takes that path four times.
        for (int field = 0; field < 4; ++field) {
            if (const char* f = next_field(cursor)) found.emplace_back(f);
        }
        EXPECT_EQ(found, c.fields) << c.text;
        const char* rest = rest_of_token(cursor);
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << c.text;
        } else {
            ASSERT_NE(rest, nullptr) << c.text;
            EXPECT_STREQ(rest, c.rest) << c.text;
        }
    }
}

TEST(FieldSplitting, ASplitHeaderReadsAgainAsFieldOneOnly)
{
    char buffer[256] = "x;NAME;y;3;120";
    char* cursor = buffer;
    // Each separator passed is overwritten with a terminator. Back at the start, the buffer reads
    // as "x" followed by its end, so the second field is no longer reachable from there. Whoever
    // needs the fields again must keep a copy of the header.
    for (int field = 0; field < 4; ++field) next_field(cursor);
    cursor = buffer;
    EXPECT_STREQ(next_field(cursor), "x");
    EXPECT_EQ(next_field(cursor), nullptr);
}

struct NumberCase {
    const char* text;
    int32_t value;
};

TEST(ReadNumber, ReadsLikeAtolIn32Bits)
{
    // Parsing skips whitespace, takes one sign and stops at the first non-digit; no digits give 0.
    // Large values wrap modulo 2^32: 4294967297 is 2^32 + 1 and reads as 1, while 2147483648 lands
    // on INT32_MIN. The twenty nines are too big even for 64 bits, yet still keep their low 32
    // bits. "\x1c" stands apart from "9" because a hex escape would otherwise swallow the digit.
    const NumberCase cases[] = {
        {"120", 120},
        {"0", 0},
        {"  -5", -5},
        {"+7", 7},
        {"\t\n\v\f\r 9", 9},
        {"12abc", 12},
        {"3\r\n", 3},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"\x1c" "9", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967297", 1},
        {"-4294967295", 1},
        {"99999999999999999999", static_cast<int32_t>(1661992959u)},
    };
    for (const auto& c : cases) EXPECT_EQ(read_number(c.text), c.value) << c.text;
}

TEST(StripLineEnd, DropsLfOrCrLfOnly)
{
    // At most one line end is removed, so "a\n\n" keeps its first LF. A CR counts only in front of
    // an LF, which is why "a\r" is unchanged.
    const NameCase cases[] = {
        {"a\r\n", "a"}, {"a\n", "a"}, {"a\r", "a\r"}, {"a", "a"}, {"\n", ""}, {"a\n\n", "a\n"},
    };
    for (const auto& c : cases) {
        char buffer[16];
        std::strcpy(buffer, c.name);
        strip_line_end(buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
}

// Feeds bytes to read_header_token from a file, through a small block so
// that tokens and whitespace cross block boundaries.
TokenResult token_of(const std::string& bytes, char* token)
{
    const TempFile file(bytes);
    // Seven bytes is less than most of the tokens used here, so the reader has to refill the block
    // in the middle of a token.
    std::vector<unsigned char> block(7);
    return read_header_token(file.fd(), token, block);
}

TEST(HeaderToken, SkipsLeadingWhitespaceAndStopsAtTheNext)
{
    char token[256] = "previous";
    EXPECT_EQ(token_of(" \r\n\ttok;en;1;2;30\r\npayload", token), TokenResult::found);
    EXPECT_STREQ(token, "tok;en;1;2;30");
    // The token is 14 characters, exactly two blocks of seven, so the blank that ends it is the
    // first byte of the third block.
    EXPECT_EQ(token_of("x;N;y;1;5" "77abc def", token), TokenResult::found);
    EXPECT_STREQ(token, "x;N;y;1;577abc");
}

TEST(HeaderToken, NoTokenLeavesThePreviousText)
{
    char token[256] = "previous";
    // With no token the buffer is left alone, so a caller has to look at the result before it
    // trusts the text.
    EXPECT_EQ(token_of("", token), TokenResult::none);
    EXPECT_EQ(token_of(" \t\r\n\v\f", token), TokenResult::none);
    EXPECT_STREQ(token, "previous");
}

TEST(HeaderToken, FindsATokenBehindLongWhitespaceAndKeepsNulBytes)
{
    char token[256] = "";
    // The 255-character limit counts the token alone: 200000 blanks fill more than 28000 blocks
    // before the token starts.
    EXPECT_EQ(token_of(std::string(200000, ' ') + "far;away", token), TokenResult::found);
    EXPECT_STREQ(token, "far;away");
    // The length 9 is given because the literal holds a NUL, at which std::string would otherwise
    // stop. For the same reason memcmp checks the result: seven token bytes and the terminator,
    // where a string comparison would end after "a;b".
    EXPECT_EQ(token_of(std::string("a;b\0c;d e", 9), token), TokenResult::found);
    EXPECT_EQ(std::memcmp(token, "a;b\0c;d", 8), 0);
}

TEST(HeaderToken, RefusesATokenOver255Characters)
{
    char token[256] = "";
    // 255 characters and a terminator just fill the 256-byte buffer. One more is refused, even
    // where the file ends right after it.
    EXPECT_EQ(token_of(std::string(255, 'k') + "\n", token), TokenResult::found);
    EXPECT_EQ(std::strlen(token), 255u);
    EXPECT_EQ(token_of(std::string(256, 'k'), token), TokenResult::too_long);
}

// A first read made before, its bytes in the block, reads as the token
// reader's own first read would: token, result and window alike, whether
// the token ends inside those bytes, goes on past them or is not there.
TEST(HeaderToken, AFirstReadMadeBeforeReadsAsItsOwn)
{
    // With a block of seven, "ab" ends inside the first read, "tok;en;1;2;30" runs past it, and
    // the empty string makes that first read return 0.
    for (const std::string& bytes : {std::string("tok;en;1;2;30\r\npayload"), std::string("  a;very;long;token xyz"),
                                     std::string(), std::string(" \t\r\n"), std::string(300, 'k'),
                                     std::string("ab"), std::string(20, ' ') + "far;away"}) {
        char plain_token[256] = "previous";
        BlockWindow plain_window;
        std::vector<unsigned char> block(7);
        const TempFile plain(bytes);
        const TokenResult plain_result = read_header_token(plain.fd(), plain_token, block, &plain_window);

        char token[256] = "previous";
        BlockWindow window;
        const TempFile ahead(bytes);
        // The read fills the block and moves the descriptor on; the count passed below tells the
        // reader how much of the block is already valid.
        const ssize_t first = read_some(ahead.fd(), block.data(), block.size());
        // Must stop here on failure: -1 cast to size_t would claim an enormous first read.
        ASSERT_GE(first, 0);
        const TokenResult result = read_header_token(ahead.fd(), token, block, &window, static_cast<size_t>(first));
        EXPECT_EQ(result, plain_result) << bytes;
        EXPECT_STREQ(token, plain_token) << bytes;
        EXPECT_EQ(window.start, plain_window.start) << bytes;
        EXPECT_EQ(window.length, plain_window.length) << bytes;
    }
}

TEST(HeaderField, RefusesWhitespaceAndSemicolons)
{
    // A semicolon would split the field in two and whitespace would end the header token early, so
    // neither can stand in a field. Colons and backslashes have no meaning there and pass.
    EXPECT_TRUE(fits_header_field("OUT.BIN"));
    EXPECT_TRUE(fits_header_field("C:\\odd-but:fine"));
    for (const char* bad : {"a b", "a;b", "a\tb", "a\nb", "a\rb", "a\vb", "a\fb"}) {
        EXPECT_FALSE(fits_header_field(bad)) << bad;
    }
}

TEST(SectionHeader, CountsItsOwnLengthAsTheOffsetAndChecksItself)
{
    // The last field is the CRC-32 of the line before it, as Python's
    // zlib.crc32 gives it.
    EXPECT_EQ(section_header("OUT.BIN", 1, 3), "KROVET;OUT.BIN;1;3;50;00000000;00000000;2b2c2551\r\n");
    EXPECT_EQ(section_header("OUT.BIN", 2, 3, CheckValues{0x4d0ca3eb, 0x2d803af5}),
              "KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784\r\n");
    // The offset's own digits can carry it past a power of ten.
    EXPECT_EQ(section_header(std::string(56, 'n'), 1, 1).size(), 99u);
    // The length must include its own digits. With 57 characters in the name everything but the
    // offset takes 98 bytes; two digits would make 100, which needs three, so the answer settles
    // at 101.
    const std::string h = section_header(std::string(57, 'n'), 1, 1, CheckValues{0xffffffff, 1});
    // The check value is cut out of the header itself, so this line proves only the layout;
    // header_form below verifies the value.
    EXPECT_EQ(h, "KROVET;" + std::string(57, 'n') + ";1;1;101;ffffffff;00000001;" + h.substr(h.size() - 10, 8) + "\r\n");
    EXPECT_EQ(h.size(), 101u);
    EXPECT_EQ(header_form(h.data(), h.size()), HeaderForm::checked);
}

TEST(SectionHead, IsTheHeaderAloneUnalignedAndFilledToTheBlockAligned)
{
    EXPECT_EQ(header_and_fill("OUT.BIN", 2, 3, false, CheckValues{0x4d0ca3eb, 0x2d803af5}),
              section_header("OUT.BIN", 2, 3, CheckValues{0x4d0ca3eb, 0x2d803af5}));
    // Check values as Python's zlib.crc32 gives them.
    const struct {
        std::string name;
        uint64_t n;
        CheckValues check;
        std::string line;
    } cases[] = {
        {"OUT.BIN", 1, {}, "KROVET;OUT.BIN;1;3;4096;00000000;00000000;4c7bf476\r\n"},
        {"OUT.BIN", 2, {0x4d0ca3eb, 0x2d803af5}, "KROVET;OUT.BIN;2;3;4096;4d0ca3eb;2d803af5;0700e273\r\n"},
    };
    for (const auto& c : cases) {
        const std::string head = header_and_fill(c.name, c.n, 3, true, c.check);
        // Has to be an ASSERT: if the head were shorter than the line, the substr calls below
        // would throw.
        ASSERT_EQ(head.size(), alignment_block) << c.line;
        EXPECT_EQ(head.substr(0, c.line.size()), c.line);
        EXPECT_EQ(head.substr(c.line.size()), std::string(alignment_block - c.line.size(), '\0')) << c.line;
        EXPECT_EQ(header_form(head.data(), head.size()), HeaderForm::checked) << c.line;
    }
    // The longest line a header may have still ends within the block.
    const std::string longest = header_and_fill(std::string(193, 'n'), 2147483647, 2147483647, true);
    // Before the CR come 7 characters for the tag and its semicolon, 194 for the name, 22 for the
    // two ten-digit numbers, 23 for the offset and check values, and 8 for the header's own CRC:
    // 254 in all.
    EXPECT_EQ(longest.find("\r\n"), first_line_limit);
    EXPECT_EQ(longest.size(), alignment_block);
    EXPECT_EQ(longest.substr(longest.find(";4096;"), 6), ";4096;");
}

TEST(PayloadRoom, IsWhatTheHeadLeavesInWholeBlocksWhenAligned)
{
    // A head as large as the section, or larger, leaves 0 instead of wrapping round. When aligned,
    // the remainder is rounded down to whole blocks: 12287 - 4096 is 8191, which holds one block,
    // so the room is 4096.
    const struct {
        uint64_t size;
        uint64_t head;
        bool aligned;
        uint64_t room;
    } cases[] = {
        {100, 50, false, 50}, {51, 50, false, 1},  {50, 50, false, 0},       {40, 50, false, 0},
        {8192, 4096, true, 4096}, {8191, 4096, true, 0}, {12287, 4096, true, 4096}, {12288, 4096, true, 8192},
        {4096, 4096, true, 0}, {1u << 20, 4096, true, (1u << 20) - 4096},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_room(c.size, c.head, c.aligned), c.room) << c.size << " " << c.head << " " << c.aligned;
    }
    // Rounds up to a multiple of 4096; an exact multiple stays where it is.
    EXPECT_EQ(aligned_offset(1), 4096u);
    EXPECT_EQ(aligned_offset(4096), 4096u);
    EXPECT_EQ(aligned_offset(4097), 8192u);
}

TEST(CheckValues, AreReadFromFieldFiveOnlyInTheirExactForm)
{
    CheckValues check;
    ASSERT_TRUE(read_check_values("41;4d0ca3eb;2d803af5", check));
    EXPECT_EQ(check, (CheckValues{0x4d0ca3eb, 0x2d803af5}));
    // Each row breaks the form in one place: a digit missing, a trailing semicolon, capitals, a
    // character too many, no offset, a letter that isn't hex, a blank. Check values are exactly
    // eight lower-case hex digits.
    for (const char* without : {"41", "41;", "41;4d0ca3eb", "41;4d0ca3eb;2d803af", "41;4d0ca3eb;2d803af5;",
                                "41;4D0CA3EB;2d803af5", "41;4d0ca3eb;2d803af5x", ";4d0ca3eb;2d803af5",
                                "41;4d0ca3eg;2d803af5", "41 ;4d0ca3eb;2d803af5"}) {
        EXPECT_FALSE(read_check_values(without, check)) << without;
    }
    // With the header's own check value after them.
    ASSERT_TRUE(read_check_values("50;4d0ca3eb;2d803af5;ca1e7784", check));
    EXPECT_EQ(check, (CheckValues{0x4d0ca3eb, 0x2d803af5}));
    // A malformed third value voids the whole field, even though the two before it are well
    // formed.
    for (const char* without : {"50;4d0ca3eb;2d803af5;ca1e778", "50;4d0ca3eb;2d803af5;ca1e7784;", "50;4d0ca3eb;2d803af5;x"}) {
        EXPECT_FALSE(read_check_values(without, check)) << without;
    }
}

struct FormCase {
    std::string start;  // the section's first bytes
    HeaderForm form;
};

TEST(HeaderForm, KrovetsHeadersMustHoldWholeOthersAreReadAsTheyCome)
{
    const std::string sound = section_header("OUT.BIN", 2, 3, CheckValues{0x4d0ca3eb, 0x2d803af5});
    std::string flipped_name = sound;
    // Turns the '.' of the name into '/'. The line keeps its shape, so only the CRC can give the
    // change away.
    flipped_name[10] ^= 0x01;
    std::string blank_in_offset = sound;
    // Blanks the 0 of ";50;", which puts whitespace in the middle of the header.
    blank_in_offset[sound.find(";50;") + 2] = ' ';
    std::string nul_in_name = sound;
    nul_in_name[9] = '\0';
    // The shape decides, not only the tag: "KROVEU" with eight fields is still damaged, and "x"
    // with seven is legacy. The header's CRC covers the text before it and not the line end, so
    // the same value holds for LF and CRLF.
    const FormCase cases[] = {
        {sound + "payload", HeaderForm::checked},
        {"KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784\npayload", HeaderForm::checked},  // LF alone
        {flipped_name, HeaderForm::damaged},
        {blank_in_offset, HeaderForm::damaged},
        {nul_in_name, HeaderForm::damaged},
        {"KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784", HeaderForm::damaged},  // no line end
        {"KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7785\r\n", HeaderForm::damaged},
        {"KROVEU;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784\r\n", HeaderForm::damaged},
        {"KROVET;OUT.BIN;2;3;50;4d0ca3eb2d803af5;ca1e7784\r\n", HeaderForm::damaged},  // a ';' lost
        {"KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;\r\n", HeaderForm::damaged},
        // As krovet wrote before: the header unchecked, its payload checked.
        {"KROVET;OUT.BIN;2;3;41;4d0ca3eb;2d803af5\r\n4567", HeaderForm::legacy},
        {"x;OUT.BIN;2;3;41;4d0ca3eb;2d803af5\r\n4567", HeaderForm::legacy},
        {"KROVET;OUT.BIN;2;3;4 ;4d0ca3eb;2d803af5\r\n4567", HeaderForm::damaged},
        {"KROVET;OUT.BIN;2;3;41;4d0ca3eb\r\n4567", HeaderForm::damaged},
        // krovet never wrote fewer than five fields: one cut short by a line end.
        {"KROVET;X\nBIN;1;6;48;e673e281;e673e281;2dc686c7\r\n", HeaderForm::damaged},
        {"KROVET;OUT;1;3\r\n", HeaderForm::damaged},
        // Another splitter's, or krovet's of five fields: read field by field.
        {"KROVET;OUT.BIN;2;3;41\r\n4567", HeaderForm::plain},
        {"x;OUT;y;1;;9\r\nabc", HeaderForm::plain},
        {"x;OUT;y;1;10 hello", HeaderForm::plain},
        {"x;OUT\r\n", HeaderForm::plain},
        {"", HeaderForm::plain},
    };
    for (const FormCase& c : cases) {
        // The size is passed along because one of the rows has a NUL inside.
        EXPECT_EQ(header_form(c.start.data(), c.start.size()), c.form) << c.start;
    }
}

TEST(LineContentLength, LeavesOutLfOrCrLf)
{
    // As in strip_line_end, a CR without an LF after it belongs to the content, so "end\r" counts
    // 4.
    EXPECT_EQ(line_content_length("end\r\n", 5), 3u);
    EXPECT_EQ(line_content_length("end\n", 4), 3u);
    EXPECT_EQ(line_content_length("end\r", 4), 4u);
    EXPECT_EQ(line_content_length("\r\n", 2), 0u);
    EXPECT_EQ(line_content_length("", 0), 0u);
}

}  // namespace

#include <zlib.h>

#include "shared/checksum.h"

namespace {

// Whichever library computes it, the CRC is zlib's, at every length and
// alignment its vector code treats apart, and extended in two steps.
TEST(Crc32Update, ComputesZlibsCrcAtEveryLengthAndAlignment)
{
    // The spare 64 bytes let the longest length, 3 * 65536, start at the largest offset, 63, and
    // still end inside the string.
    std::string bytes(3 * 65536 + 64, '\0');
    uint32_t state = 1;
    // A generator with a fixed seed, so a failure repeats with the same bytes. The arithmetic is
    // unsigned and wraps by definition; the top byte of each state is used.
    for (char& b : bytes) b = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 600; ++length) lengths.push_back(length);
    for (const size_t length : {size_t{4095}, size_t{4096}, size_t{65537}, size_t{3 * 65536}}) lengths.push_back(length);
    for (const size_t at : {0, 1, 7, 15, 63}) {
        for (const size_t length : lengths) {
            const auto zlib = static_cast<uint32_t>(::crc32_z(0, data + at, length));
            EXPECT_EQ(crc32_update(0, data + at, length), zlib) << at << ", " << length;
            // A third, despite the name. For lengths 0 to 2 it is 0, so an update over no bytes is
            // covered too and must leave the CRC as it was.
            const size_t half = length / 3;
            EXPECT_EQ(crc32_update(crc32_update(0, data + at, half), data + at + half, length - half), zlib)
                << at << ", " << length;
        }
    }
}

TEST(Crc32Join, JoinsAsZlibDoesAcrossLengthsBeyond32Bits)
{
    const uint32_t x = crc32_update(0, "x", 1);
    const uint32_t abc = crc32_update(0, "abc", 3);
    // The last argument is the length of the second part: joining "x" and "abc" must equal the CRC
    // of "xabc".
    EXPECT_EQ(crc32_join(x, abc, 3), crc32_update(x, "abc", 3));
    // Where zlib's own offsets are 64-bit it is the oracle for long joins,
    // which are taken in steps everywhere.
    if (sizeof(z_off_t) == 8) {
        // Joining works on the two CRCs and a length, never on data, so lengths of several GiB
        // cost no memory here. `abc` simply stands in as the CRC of a part that long.
        for (const uint64_t length : {(uint64_t{1} << 30) + 1, uint64_t{5} << 30, (uint64_t{1} << 33) + 12345}) {
            EXPECT_EQ(crc32_join(x, abc, length), ::crc32_combine(x, abc, static_cast<z_off_t>(length))) << length;
        }
    }
}

}  // namespace
