// The "-u" option's second half: decoding the rebuilt uuencoded file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Reads a file the way an 80-character fgets does, but in large blocks: each
// piece is a line of at most 79 characters with its LF, or the first 79
// characters of a longer line (the rest comes as further pieces).
class LineReader {
public:
    static constexpr size_t piece_limit = 79;

    LineReader();

    // Starts reading `fd` from its current position.
    void reset(int fd);
    enum class Result { piece, end, error };
    // On `piece`, [data, data + length) stays valid until the next call.
    Result next(const char*& data, size_t& length);
    // The bytes read but not yet taken, and taking `count` of them: for a
    // caller that takes whole lines straight from the block.
    const char* buffered(size_t& size) const
    {
        size = stop_ - start_;
        return buffer_.data() + start_;
    }
    void take(size_t count) { start_ += count; }

private:
    bool refill();

    int fd_ = -1;
    bool at_end_ = false;
    size_t start_ = 0;
    size_t stop_ = 0;
    static constexpr size_t capacity = 1 << 20;
    std::vector<char> buffer_;
};

// Decodes the group of four characters at `p` into the bytes the line still
// owes (`n`, at most 3 written), advancing `f` past them.
int TO_DEC(const char* p, unsigned char*& f, int n);

// Decodes one body piece into `out` (room for 63 bytes). Characters the
// length asks for beyond the line's end read as blanks. Returns the number
// of bytes written, or -1 for a zero-length line (the end of the body).
int decode_line(const char* piece, size_t length, unsigned char* out);

// The ways full lines can be decoded: one group of four characters at a
// time, or sixteen or thirty-two characters at once with SSSE3 or AVX2.
enum class DecoderPath { scalar, ssse3, avx2 };
// The fastest path this processor runs.
DecoderPath best_decoder_path();

// Decodes the full lines at the start of `text` as the line decoder would:
// lines of 'M', 60 characters (none a LF) and a LF or CR LF, each to 45
// bytes at `out` (room for `room` bytes; the vector stores write up to 8
// bytes past a line's 45, so a line is decoded only where that fits). Stops at the first other line, or
// where a line might go on past `size`. Returns the characters used and
// sets `produced`.
size_t decode_full_lines(const char* text, size_t size, unsigned char* out, size_t room, DecoderPath path,
                         size_t& produced);

// True when a begin line's piece is not the whole line: the line is longer
// than a piece holds.
bool begin_line_goes_on(size_t length, const char* piece);

// Reads the octal mode and the name from a "begin " line ("begin %o %s").
// False when either is missing. `dest` has room for 128 characters.
bool parse_begin_line(const char* line, size_t length, int16_t& mode, char* dest);

// Decodes the file named by state.infilename into the file its begin line
// names.
void do_uudecode();
