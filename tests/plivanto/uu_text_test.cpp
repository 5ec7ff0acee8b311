/*
 * Runs uuencoded text through two readers, the incremental checker behind --check -u and the
 * decoder that writes the file, and requires the same judgement from both. The small rules come
 * first: the character and group arithmetic, the begin line parser, and the tests that sort a
 * piece into begin, body or end. The central test feeds each text to the checker in several block
 * sizes, turns the problem it names into a status and message through a table, then runs the
 * decoder on the same text and compares. The decoder works in the current directory and on state
 * kept between runs, so its helper sets up both and restores the directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "plivanto/combine_state.h"
#include "plivanto/uu_text.h"
#include "plivanto/uudecoder.h"
#include "shared/failure.h"
#include "support/program_runner.h"

namespace {

// The value is the character less 32, cut to six bits. A space gives 0, and the backquote gives
// 64, which wraps to 0 as well, so either can stand for zero. Characters below the space wrap too:
// LF is 10 - 32 = -22, which leaves 42.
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
    // 0xE1 gives 1 whether char is signed (-31 - 32 = -63) or unsigned (225 - 32 = 193), because
    // both have the same low six bits.
    EXPECT_EQ(DEC(static_cast<char>(0xE1)), 1);
}

std::string to_dec(const char* group, int n)
{
    // Three bytes are the most one group yields. TO_DEC advances f past what it wrote, so the
    // distance from the start is the length of the result.
    unsigned char bytes[3] = {};
    unsigned char* f = bytes;
    EXPECT_EQ(TO_DEC(group, f, n), 0);
    return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(f - bytes));
}

// The four characters of "86)C" are worth 24, 22, 9 and 35; joined as 24 bits they are 0x61 0x62
// 0x63, "abc". The count is what the line still owes, so 45 writes three bytes like 3 does, while
// 2 and 1 drop the tail of the group.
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

// The mode ends at the first character that is no octal digit, and the name may follow without a
// blank: "08 x" gives mode 0 and name "8". The name ends at a blank or line end, so "spaced  out"
// yields "spaced", but a DOS path is kept whole here.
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
        // Mode and name are compared only for accepted lines; what a refused line leaves in them
        // is not laid down.
        if (c.parsed) {
            EXPECT_EQ(mode, c.mode) << c.line;
            EXPECT_STREQ(dest, c.name) << c.line;
        }
    }
}

TEST(BeginLine, StopsAtANulByte)
{
    // The length 16 is given because construction from the literal alone would stop at the NUL and
    // lose the bytes after it.
    const std::string line("begin 644 ab\0cd\n", 16);
    int16_t mode = 0;
    char dest[128] = "";
    ASSERT_TRUE(parse_begin_line(line.data(), line.size(), mode, dest));
    EXPECT_STREQ(dest, "ab");
}

// What --check -u says of `text`, fed to it in blocks of `block` bytes.
std::string checked(const std::string& text, size_t block)
{
    UuTextCheck check;
    for (size_t k = 0; k < text.size(); k += block) {
        check.feed(reinterpret_cast<const unsigned char*>(text.data() + k), std::min(block, text.size() - k));
    }
    return check.finish();
}

struct DecoderRun {
    int status = 0;
    std::string message;
    std::string file;  // what it wrote to `name`, when it succeeded
};

// What the decoder makes of `text` as the file IN.UUE, in a scratch
// directory of its own.
DecoderRun decoded_text(const std::string& text, const std::string& name)
{
    const ScratchDir dir;
    dir.write("IN.UUE", text);
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(::chdir(dir.path().c_str()), 0);
    // do_uudecode takes no arguments and finds its input through shared state, so the state is
    // cleared first and the input name set after; the other order could wipe the name.
    reset_state();
    EXPECT_TRUE(set_infilename("IN.UUE"));
    DecoderRun run;
    testing::internal::CaptureStdout();
    try {
        do_uudecode();
    } catch (const Failure& failure) {
        run.status = failure.status;
        run.message = failure.message;
    }
    (void)testing::internal::GetCapturedStdout();
    // The directory belongs to the whole process, so it is put back before the scratch directory
    // goes out of scope and before later cases run.
    EXPECT_EQ(::chdir(cwd), 0);
    if (run.status == 0) run.file = dir.read(name);
    return run;
}

// The decoder's word for each of the checker's problems.
struct DecoderWord {
    const char* problem;
    int status;
    const char* message_start;
};
// Messages are compared by their start only, since the text after it can vary, as with the file
// name after "Error writing file : ".
constexpr DecoderWord decoder_words[] = {
    {"", 0, ""},
    {"no begin line", 3, "No begin line\n"},
    {"its begin line is too long (over 78 characters)", 1, "\nBegin line too long (over 78 characters) : IN.UUE\n"},
    {"its begin line names no file that can be written", 1, "\nError writing file : "},
    {"the text ends inside the body", 10, "Short file\n"},
    {"no end line", 5, "No end line\n"},
};

const DecoderWord& decoder_word_for(const std::string& problem)
{
    for (const DecoderWord& word : decoder_words) {
        if (problem == word.problem) return word;
    }
    ADD_FAILURE() << "no decoder word for " << problem;
    // ADD_FAILURE does not end the test, so a valid row must still be returned.
    return decoder_words[0];
}

// '#' announces 35 - 32 = 3 bytes, the group holds "abc", and the backquote line of length zero
// closes the body.
const std::string body = "#86)C\n`\n";

struct TextCase {
    std::string text;
    const char* problem;  // as --check -u reports it
    const char* file;     // the file the decoder writes, when it does
};

TEST(UuText, TheCheckerAndTheDecoderJudgeEveryTextAlike)
{
    const std::string name_68(68, 'n');
    // "begin 644 " is 10 characters, so a 68-character name reaches the limit of 78 exactly. The
    // literal "\x01" "b" is split because a hex escape would otherwise take the b as another
    // digit.
    const TextCase cases[] = {
        {"begin 644 a\n" + body + "end\n", "", "a"},
        {"begin  644 a\n" + body + "end\n", "", "a"},
        {"begin 644 a\r\n" + body + "end\r\n", "", "a"},
        {"Begin 644 a\n" + body + "end\n", "no begin line", ""},
        {"begin644 a\n" + body + "end\n", "no begin line", ""},
        {"begin 644\n" + body + "end\n", "no begin line", ""},
        {"begin a\n" + body + "end\n", "no begin line", ""},
        {"no text at all\n", "no begin line", ""},
        // A begin line further down is found.
        {"header\nbegin 644 a\n" + body + "end\n", "", "a"},
        // 78 characters and CR LF: the LF left over goes with the line.
        {"begin 644 " + name_68 + "\r\n" + body + "end\n", "", name_68.c_str()},
        {"begin 644 " + std::string(69, 'n') + "\n" + body + "end\n", "its begin line is too long (over 78 characters)", ""},
        {"begin 644 " + name_68 + "\rX\n" + body + "end\n", "its begin line is too long (over 78 characters)", ""},
        {"begin 644 " + name_68 + "\r", "its begin line is too long (over 78 characters)", ""},
        // The left-over LF is looked for before the line's own text is judged.
        {"begin 644" + std::string(69, ' ') + "\rX\n" + body + "end\n", "its begin line is too long (over 78 characters)", ""},
        {"begin 644" + std::string(69, ' ') + "\r\n" + body + "end\n", "no begin line", ""},
        {"begin 644 a\x01" "b\n" + body + "end\n", "its begin line names no file that can be written", ""},
        {"begin 644 ..\n" + body + "end\n", "its begin line names no file that can be written", ""},
        {"begin 644 C:\\DOS\\.\n" + body + "end\n", "its begin line names no file that can be written", ""},
        {"begin 644 a\n#86)C\n", "the text ends inside the body", ""},
        {"begin 644 a\n" + body + "end \n", "no end line", ""},
        {"begin 644 a\n" + body + "end", "no end line", ""},
        {"begin 644 a\n" + body, "no end line", ""},
        {"begin 644 a\n" + body + "fin\nend\n", "no end line", ""},
    };
    for (const TextCase& c : cases) {
        // Blocks of 1 and 7 bytes put block boundaries inside lines and between CR and LF; the
        // verdict must not depend on where they fall.
        for (const size_t block : {size_t{1}, size_t{7}, c.text.size()}) {
            EXPECT_EQ(checked(c.text, block), c.problem) << c.text << "\nin blocks of " << block;
        }
        const DecoderWord& word = decoder_word_for(c.problem);
        const DecoderRun run = decoded_text(c.text, c.file);
        EXPECT_EQ(run.status, word.status) << c.text;
        EXPECT_EQ(run.message.rfind(word.message_start, 0), 0u) << c.text << "\nsaid: " << run.message;
        if (run.status == 0) {
            EXPECT_EQ(run.file, "abc") << c.text;
        }
    }
}

struct LineRule {
    std::string piece;
    bool begin_line_start;
    bool goes_on;
    bool end_line;
};

// A begin line goes on when its piece fills 79 characters without ending in LF: 10 + 68 + CR does,
// while 10 + 67 + CR LF is also 79 but complete. An end line needs its LF, with at most a CR
// before it.
TEST(UuText, RulesForEachPiece)
{
    const LineRule rules[] = {
        {"begin 644 a\n", true, false, false},
        {"begin  644 a\n", true, false, false},
        {"Begin 644 a\n", false, false, false},
        {"begin644 a\n", false, false, false},
        {"begin ", true, false, false},
        {"begin 644 " + std::string(68, 'n') + "\r", true, true, false},
        {"begin 644 " + std::string(69, 'n'), true, true, false},
        {"begin 644 " + std::string(67, 'n') + "\r\n", true, false, false},
        {"end\n", false, false, true},
        {"end\r\n", false, false, true},
        {"end \n", false, false, false},
        {"end", false, false, false},
        {"end\r", false, false, false},
        {"END\n", false, false, false},
    };
    for (const LineRule& r : rules) {
        EXPECT_EQ(is_begin_line_start(r.piece.data(), r.piece.size()), r.begin_line_start) << r.piece;
        EXPECT_EQ(begin_line_goes_on(r.piece.size(), r.piece.data()), r.goes_on) << r.piece;
        EXPECT_EQ(is_end_line(r.piece.data(), r.piece.size()), r.end_line) << r.piece;
    }
}

TEST(UuText, AZeroLengthLineEndsTheBody)
{
    for (const std::string piece : {"`\n", " \n", "`", " ", ""}) EXPECT_TRUE(ends_body(piece.data(), piece.size())) << piece;
    // A bare line end is not a zero length: by the arithmetic of DEC, LF counts as 42 and CR as
    // 45.
    for (const std::string piece : {"!\n", "M", "\n", "\r\n", "a"}) EXPECT_FALSE(ends_body(piece.data(), piece.size())) << piece;
}

TEST(UuText, NothingAfterTheEndLineChangesTheVerdict)
{
    UuGrammar grammar;
    for (const std::string piece : {"begin 644 a\n", "`\n", "end\n"}) {
        // Checked before each piece is taken, so the grammar must stay open until the end line
        // itself has gone in.
        EXPECT_FALSE(grammar.settled()) << piece;
        grammar.take(piece.data(), piece.size());
    }
    EXPECT_TRUE(grammar.settled());
    // The second begin line must not replace the name "a", nor the empty piece reopen or fail a
    // text already done.
    for (const std::string piece : {"more\n", "begin 644 b\n", ""}) grammar.take(piece.data(), piece.size());
    grammar.finish();
    EXPECT_EQ(grammar.stage(), UuGrammar::Stage::done);
    EXPECT_EQ(grammar.problem(), UuProblem::none);
    EXPECT_STREQ(grammar.name(), "a");
}

}  // namespace
