#include "plivanto/full_line_decoder.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

bool decode_full_line_scalar(const char* chars, unsigned char* out)
{
    if (std::memchr(chars, '\n', full_line_characters) != nullptr) return false;
    for (size_t k = 0; k < full_line_characters; k += 4) {
        unsigned char* f = out + k / 4 * 3;
        TO_DEC(chars + k, f, 3);
    }
    return true;
}

#if defined(__x86_64__) || defined(__i386__)

// Sixteen characters to twelve bytes: (c - 32) AND 63 for each, then the
// four six-bit values of each group packed into three bytes.
[[gnu::target("ssse3")]] inline __m128i decode_16(__m128i chars)
{
    // Chosen at run time beside an exact scalar path for every other processor.
    const __m128i values = _mm_and_si128(_mm_sub_epi8(chars, _mm_set1_epi8(32)), _mm_set1_epi8(63));
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

[[gnu::target("ssse3")]] bool decode_full_line_ssse3(const char* chars, unsigned char* out)
{
    // Four loads cover the 60 characters; the last overlaps the third.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 44));
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i any_lf = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)),
                                        _mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(d, lf)));
    if (_mm_movemask_epi8(any_lf) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), decode_16(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), decode_16(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), decode_16(c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 33), decode_16(d));
    return true;
}

[[gnu::target("avx2")]] inline __m256i decode_32(__m256i chars)
{
    const __m256i values = _mm256_and_si256(_mm256_sub_epi8(chars, _mm256_set1_epi8(32)), _mm256_set1_epi8(63));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_shuffle_epi8(
        groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                 14, 13, 12, -1, -1, -1, -1));
    // Each half holds twelve bytes: close the gap between them.
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

[[gnu::target("avx2")]] bool decode_full_line_avx2(const char* chars, unsigned char* out)
{
    // Two loads cover the 60 characters; the second overlaps the first.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + 28));
    const __m256i lf = _mm256_set1_epi8('\n');
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(b, lf))) != 0) return false;
    // 24 bytes from each, written 32 at a time: the second store starts
    // where the first one's meaningful bytes end, at 21 = 28 / 4 * 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), decode_32(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 21), decode_32(b));
    return true;
}

#endif

using FullLineDecoder = bool (*)(const char* chars, unsigned char* out);

FullLineDecoder decoder_for(DecoderPath path)
{
#if defined(__x86_64__) || defined(__i386__)
    if (path == DecoderPath::avx2) return decode_full_line_avx2;
    if (path == DecoderPath::ssse3) return decode_full_line_ssse3;
#else
    (void)path;
#endif
    return decode_full_line_scalar;
}

}  // namespace

DecoderPath best_decoder_path()
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return DecoderPath::avx2;
    if (__builtin_cpu_supports("ssse3")) return DecoderPath::ssse3;
#endif
    return DecoderPath::scalar;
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
