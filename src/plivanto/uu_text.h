// The grammar of uuencoded text, as the decoder reads it: a begin line
// ("begin MODE NAME"), body lines that each start with their length, a
// line of length 0 that ends the body, and an end line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// "end" and its LF or CR LF, the line after the body.
bool is_end_line(const char* piece, size_t length);
