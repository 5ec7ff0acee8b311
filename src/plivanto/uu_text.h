// The grammar of uuencoded text, as the decoder reads it: a begin line
// ("begin MODE NAME"), body lines that each start with their length, a
// line of length 0 that ends the body, and an end line. The decoder and
// --check -u both follow it, so they judge every text alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The six bits each character stands for: (code - 32) AND 63, the code
// taken as a signed byte (the low six bits are the same either way).
inline constexpr auto dec_table = [] {
    std::array<unsigned char, 256> table{};
    for (int code = 0; code < 256; ++code) table[static_cast<size_t>(code)] = static_cast<unsigned char>((code - ' ') & 077);
    return table;
}();

// The six bits a uuencoded character stands for; the space and the grave
// accent both give 0.
constexpr int DEC(char c)
{
    return dec_table[static_cast<unsigned char>(c)];
}

// Decodes the group of four characters at `p` into the bytes the line still
// owes (`n`, at most 3 written), advancing `f` past them. Inline: the
// decoders run it for every group.
inline int TO_DEC(const char* p, unsigned char*& f, int n)
{
    const int c1 = DEC(p[0]) << 2 | DEC(p[1]) >> 4;
    const int c2 = DEC(p[1]) << 4 | DEC(p[2]) >> 2;
    const int c3 = DEC(p[2]) << 6 | DEC(p[3]);
    if (n >= 1) *f++ = static_cast<unsigned char>(c1);
    if (n >= 2) *f++ = static_cast<unsigned char>(c2);
    if (n >= 3) *f++ = static_cast<unsigned char>(c3);
    return 0;
}

// The piece that starts a begin line: "begin " and the rest.
bool is_begin_line_start(const char* piece, size_t length);

// True when a begin line's piece is not the whole line: the line is longer
// than a piece holds.
bool begin_line_goes_on(size_t length, const char* piece);

// Reads the octal mode and the name from a "begin " line ("begin %o %s").
// False when either is missing. `dest` has room for 128 characters.
bool parse_begin_line(const char* line, size_t length, int16_t& mode, char* dest);

// A body piece whose length character stands for 0 (or an empty one) ends
// the body.
inline bool ends_body(const char* piece, size_t length)
{
    return length == 0 || DEC(piece[0]) <= 0;
}

// "end" and its LF or CR LF, the line after the body.
bool is_end_line(const char* piece, size_t length);

// What stops a text from decoding, as far as it has been read.
enum class UuProblem {
    none,
    no_begin_line,
    begin_line_too_long,
    name_has_control_byte,
    name_unusable,
    ends_inside_body,
    no_end_line,
};

// The grammar, followed one piece at a time (pieces as LineReader yields
// them). A caller that decodes the body itself need only hand it the piece
// that ends the body.
class UuGrammar {
public:
    enum class Stage { begin, begin_lf, body, end, done, failed };

    void take(const char* piece, size_t length);
    // The text ends here: what was still expected is the problem.
    void finish();

    Stage stage() const { return stage_; }
    // Settled: nothing after this piece changes the verdict.
    bool settled() const { return stage_ == Stage::done || stage_ == Stage::failed; }
    UuProblem problem() const { return problem_; }
    // The begin line's name, once a begin line is taken.
    const char* name() const { return name_; }

private:
    void take_begin_line(const char* piece, size_t length);
    void settle_begin_line();
    void fail_with(UuProblem problem);

    Stage stage_ = Stage::begin;
    UuProblem problem_ = UuProblem::none;
    // What the begin line's own text holds against it, judged once its
    // left-over LF is in.
    UuProblem begin_problem_ = UuProblem::none;
    char name_[256] = "";  // room for 78 letters of a DOS code page in UTF-8
};

// Follows rebuilt text through the grammar block by block, without
// decoding: is there a begin line, a body and an end line?
class UuTextCheck {
public:
    void feed(const unsigned char* data, size_t size);
    // Empty when the text would decode; otherwise what is wrong.
    std::string finish();
    // The begin line's name, once one is taken.
    const char* name() const { return grammar_.name(); }

private:
    UuGrammar grammar_;
    std::string piece_;
};
