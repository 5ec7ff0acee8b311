// The loop over full lines and the scalar path; the choice of the vector
// paths is full_line_paths()'s, in the file CMake compiles for the processor.
#include "plivanto/full_line_decoder.h"

#include <cstring>

#include "plivanto/uu_text.h"

namespace {

constexpr size_t full_line_characters = 60;
constexpr size_t full_line_bytes = 45;

// The line starting at `line` is a full line: its length in `used` (LF or
// CR LF included). Its 60 characters are checked for a LF by the decoder.
bool is_full_line_start(const char* line, size_t left, size_t& used)
{
    if (left < 62 || line[0] != 'M') return false;
    // A CR before the LF ends a line one character short: the line decoder
    // pads that one.
    if (line[61] == '\n' && line[60] != '\r') {
        used = 62;
        return true;
    }
    if (left >= 63 && line[61] == '\r' && line[62] == '\n') {
        used = 63;
        return true;
    }
    return false;
}

FullLineDecoder decoder_for(DecoderPath path)
{
    const FullLinePaths& paths = full_line_paths();
    switch (path) {
    case DecoderPath::avx2:
        return paths.avx2;
    case DecoderPath::ssse3:
        return paths.ssse3;
    case DecoderPath::scalar:
        break;
    }
    return decode_full_line_scalar;
}

}  // namespace

bool decode_full_line_scalar(const char* chars, unsigned char* out)
{
    if (std::memchr(chars, '\n', full_line_characters) != nullptr) return false;
    for (size_t k = 0; k < full_line_characters; k += 4) {
        unsigned char* f = out + k / 4 * 3;
        TO_DEC(chars + k, f, 3);
    }
    return true;
}

DecoderPath best_decoder_path()
{
    return full_line_paths().fastest;
}

size_t decode_full_lines(const char* text, size_t size, unsigned char* out, size_t room, DecoderPath path,
                         size_t& produced)
{
    const FullLineDecoder decode_line_of_45 = decoder_for(path);
    // The widest store writes 32 bytes from 21 into the line's 45.
    constexpr size_t spare = 8;
    size_t used = 0;
    produced = 0;
    size_t length = 0;
    while (room - produced >= full_line_bytes + spare && is_full_line_start(text + used, size - used, length) &&
           decode_line_of_45(text + used + 1, out + produced)) {
        used += length;
        produced += full_line_bytes;
    }
    return used;
}
