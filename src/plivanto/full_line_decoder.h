// Decoding the full lines of uuencoded text (45 bytes each, the bulk of any
// file from a standard encoder) many characters at a time.
#pragma once

#include <cstddef>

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
