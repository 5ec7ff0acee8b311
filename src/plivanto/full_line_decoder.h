// Decoding the full lines of uuencoded text (45 bytes each, the bulk of any
// file from a standard encoder) many characters at a time. The loop and the
// scalar path, which every processor runs, are full_line_decoder.cpp; the
// SSSE3 and AVX2 paths are full_line_decoder_x86.cpp, which CMake compiles
// on x86 processors, and full_line_decoder_plain.cpp elsewhere.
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

// Between the loop and the file that holds the paths: one line's 60
// characters at `chars` to its 45 bytes at `out` (a vector path stores up
// to 8 bytes more), false when a LF is among them.
using FullLineDecoder = bool (*)(const char* chars, unsigned char* out);
bool decode_full_line_scalar(const char* chars, unsigned char* out);
// The decoders of the vector paths (the scalar one where the build has
// none) and the fastest path this processor runs.
struct FullLinePaths {
    FullLineDecoder ssse3;
    FullLineDecoder avx2;
    DecoderPath fastest;
};
// The one choice of paths, made on the first call: defined by
// full_line_decoder_x86.cpp or full_line_decoder_plain.cpp.
const FullLinePaths& full_line_paths();
