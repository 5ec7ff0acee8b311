// The full-line decoder's SSSE3 and AVX2 paths, which CMake compiles on x86
// processors only (full_line_decoder_plain.cpp elsewhere); each is chosen at
// run time, where the processor has it, beside the scalar path.
#include "plivanto/full_line_decoder.h"

#include <immintrin.h>

namespace {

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

}  // namespace

const FullLinePaths& full_line_paths()
{
    // The processor is asked once, on the first call; every decode after
    // takes its answer.
    static const FullLinePaths paths = [] {
        FullLinePaths chosen{decode_full_line_ssse3, decode_full_line_avx2, DecoderPath::scalar};
        if (__builtin_cpu_supports("avx2"))
            chosen.fastest = DecoderPath::avx2;
        else if (__builtin_cpu_supports("ssse3"))
            chosen.fastest = DecoderPath::ssse3;
        return chosen;
    }();
    return paths;
}
