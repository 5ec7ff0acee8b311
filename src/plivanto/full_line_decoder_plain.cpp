// The full-line decoder's paths on processors other than x86: the scalar
// path alone. CMake compiles this file there in place of
// full_line_decoder_x86.cpp.
#include "plivanto/full_line_decoder.h"

const FullLinePaths& full_line_paths()
{
    static const FullLinePaths paths{decode_full_line_scalar, decode_full_line_scalar, DecoderPath::scalar};
    return paths;
}
