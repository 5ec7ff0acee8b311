/*
 * Computes recovery shards as weighted sums of data shards, and lost shards as weighted sums of
 * surviving ones, byte position by byte position, with XOR as addition. A caller builds the
 * coefficients once with cauchy_matrix, then encodes either in one call or shard by shard through
 * encode_update. Rebuilding inverts the rows of the surviving shards into a new coefficient table
 * and runs it through apply_rows, the loop encode uses too. The bulk work ends in multiply_add,
 * which reads one shared product table.
 */
#include "shared/portable_erasure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace portable_erasure {

namespace {

// Every product, a row per coefficient: 64 KiB, built on first use.
struct Field {
    std::array<unsigned char, 256> log{};
    // Twice the cycle of 255 powers, so that a sum of two logs, at most 254 + 254 = 508, indexes
    // it without a modulo.
    std::array<unsigned char, 510> exp{};
    std::array<std::array<unsigned char, 256>, 256> product{};

    Field()
    {
        unsigned x = 1;
        for (unsigned i = 0; i < 255; ++i) {
            exp[i] = exp[i + 255] = static_cast<unsigned char>(x);
            log[x] = static_cast<unsigned char>(i);
            x <<= 1U;
            // Brings x back into a byte: 0x80 doubles to 0x100, which becomes 0x1D.
            if ((x & 0x100U) != 0) x ^= 0x11DU;
        }
        // Zero has no logarithm, so both loops start at 1; row 0 and column 0 keep the zeros they
        // were initialised with, which are the right products.
        for (unsigned a = 1; a < 256; ++a)
            for (unsigned b = 1; b < 256; ++b) product[a][b] = exp[log[a] + log[b]];
    }
};

const Field& field()
{
    // Initialisation of a local static runs once even when several threads arrive together;
    // afterwards the table is only read.
    static const Field instance;
    return instance;
}

// Rows of every shard at a time, so that the shards' bytes stay in cache
// between the coefficients that use them.
constexpr size_t stripe = size_t{16} << 10;

void xor_into(const unsigned char* in, unsigned char* out, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t a = 0;
        uint64_t b = 0;
        // memcpy lets the word be read at any alignment, and byte order does not matter to XOR. A
        // length of 13 takes one word here and five single bytes below.
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, out + i, 8);
        b ^= a;
        std::memcpy(out + i, &b, 8);
    }
    for (; i < length; ++i) out[i] ^= in[i];
}

}  // namespace

unsigned char gf_mul(unsigned char a, unsigned char b)
{
    return field().product[a][b];
}

unsigned char gf_inv(unsigned char a)
{
    if (a == 0) return 0;
    const Field& f = field();
    // The index lies between 1 and 255; for a = 1 it is 255, where the second copy of the powers
    // gives 1 again.
    return f.exp[255 - f.log[a]];
}

std::vector<unsigned char> cauchy_matrix(int rows, int columns)
{
    std::vector<unsigned char> a(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0);
    for (int i = 0; i < columns; ++i) a[static_cast<size_t>(i) * static_cast<size_t>(columns) + static_cast<size_t>(i)] = 1;
    unsigned char* p = a.data() + static_cast<size_t>(columns) * static_cast<size_t>(columns);
    // Here i >= columns > j, so i ^ j is not 0 and has an inverse as long as rows is at most 256;
    // beyond that the cast would drop high bits. With 4 columns, row 4 holds the inverses of 4, 5,
    // 6 and 7.
    for (int i = columns; i < rows; ++i)
        for (int j = 0; j < columns; ++j) *p++ = gf_inv(static_cast<unsigned char>(i ^ j));
    return a;
}

// Gauss-Jordan elimination: row operations that bring `in` to the identity
// bring the identity to the inverse.
bool invert_matrix(unsigned char* in, unsigned char* out, int n)
{
    const auto size = static_cast<size_t>(n);
    const auto row = [size](unsigned char* m, size_t r) { return m + r * size; };
    std::fill(out, out + size * size, 0);
    for (size_t i = 0; i < size; ++i) row(out, i)[i] = 1;
    for (size_t i = 0; i < size; ++i) {
        size_t pivot = i;
        while (pivot < size && row(in, pivot)[i] == 0) ++pivot;
        // No remaining row can supply this column, so the matrix is singular; both buffers are
        // left half worked.
        if (pivot == size) return false;
        if (pivot != i) {
            std::swap_ranges(row(in, i), row(in, i) + size, row(in, pivot));
            std::swap_ranges(row(out, i), row(out, i) + size, row(out, pivot));
        }
        // Chosen before the loop overwrites the pivot; the reference points into the product
        // table, so it stays valid while the row changes.
        const std::array<unsigned char, 256>& scale = field().product[gf_inv(row(in, i)[i])];
        for (size_t j = 0; j < size; ++j) {
            row(in, i)[j] = scale[row(in, i)[j]];
            row(out, i)[j] = scale[row(out, i)[j]];
        }
        for (size_t r = 0; r < size; ++r) {
            // A copy, because the first multiply_add turns this very element into 0 and the second
            // still needs the factor.
            const unsigned char factor = row(in, r)[i];
            if (r == i || factor == 0) continue;
            multiply_add(factor, row(in, i), row(in, r), size);
            multiply_add(factor, row(out, i), row(out, r), size);
        }
    }
    return true;
}

// A table lookup a byte: faster here than gathering a word of products.
void multiply_add(unsigned char c, const unsigned char* in, unsigned char* out, size_t length)
{
    if (c == 0) return;
    if (c == 1) {
        xor_into(in, out, length);
        return;
    }
    const std::array<unsigned char, 256>& times = field().product[c];
    for (size_t i = 0; i < length; ++i) out[i] ^= times[in[i]];
}

// Adds one data shard's share to every recovery shard. The recovery shards must be zeroed before
// the first call and each index given once, in any order: a second call with the same shard would
// cancel the first.
void encode_update(const unsigned char* matrix, int data, int recovery, int index, const unsigned char* shard,
                   size_t length, unsigned char* const* recovery_shards)
{
    const auto k = static_cast<size_t>(data);
    // The shard's coefficient in the first recovery row; the next rows' follow k apart. With data
    // = 4 and index = 2 they are elements 18, 22, 26 and so on.
    const unsigned char* column = matrix + k * k + static_cast<size_t>(index);
    for (size_t begin = 0; begin < length; begin += stripe) {
        const size_t count = std::min(stripe, length - begin);
        for (size_t r = 0; r < static_cast<size_t>(recovery); ++r)
            multiply_add(column[r * k], shard + begin, recovery_shards[r] + begin, count);
    }
}

void apply_rows(const unsigned char* rows, int count, int data, const unsigned char* const* inputs, size_t length,
                unsigned char* const* outputs)
{
    const auto k = static_cast<size_t>(data);
    for (size_t begin = 0; begin < length; begin += stripe) {
        const size_t bytes = std::min(stripe, length - begin);
        for (size_t o = 0; o < static_cast<size_t>(count); ++o) {
            const unsigned char* row = rows + o * k;
            // multiply_add accumulates, so the stripe is cleared first; an output must therefore
            // not overlap an input.
            std::memset(outputs[o] + begin, 0, bytes);
            for (size_t j = 0; j < k; ++j) multiply_add(row[j], inputs[j] + begin, outputs[o] + begin, bytes);
        }
    }
}

void encode(const unsigned char* matrix, int data, int recovery, const unsigned char* const* shards, size_t length,
            unsigned char* const* recovery_shards)
{
    const auto k = static_cast<size_t>(data);
    apply_rows(matrix + k * k, recovery, data, shards, length, recovery_shards);
}

// The present rows of the matrix map the data to the present shards; their
// inverse maps the present shards back to the data, and a recovery row
// times it maps them to that recovery shard.
bool decode_matrix(const unsigned char* matrix, int data, const std::vector<int>& present, const std::vector<int>& lost,
                   unsigned char* decode)
{
    const auto k = static_cast<size_t>(data);
    std::vector<unsigned char> rows(k * k);
    // Row i belongs to shard present[i], so the inputs later combined with the result must be in
    // the same order. The first k entries are used.
    for (size_t i = 0; i < k; ++i) std::memcpy(&rows[i * k], matrix + static_cast<size_t>(present[i]) * k, k);
    std::vector<unsigned char> inverse(k * k);
    if (!invert_matrix(rows.data(), inverse.data(), data)) return false;
    for (size_t o = 0; o < lost.size(); ++o) {
        unsigned char* out = decode + o * k;
        const auto shard = static_cast<size_t>(lost[o]);
        // A data shard's matrix row is a row of the identity, so its product with the inverse is
        // simply that row of the inverse.
        if (shard < k) {
            std::memcpy(out, &inverse[shard * k], k);
            continue;
        }
        std::memset(out, 0, k);
        for (size_t t = 0; t < k; ++t) multiply_add(matrix[shard * k + t], &inverse[t * k], out, k);
    }
    return true;
}

bool rebuild(const unsigned char* matrix, int data, const std::vector<int>& present, const unsigned char* const* inputs,
             const std::vector<int>& lost, unsigned char* const* outputs, size_t length)
{
    const auto k = static_cast<size_t>(data);
    std::vector<unsigned char> decode(lost.size() * k);
    if (!decode_matrix(matrix, data, present, lost, decode.data())) return false;
    // Reached only after a successful inversion, so a singular choice of shards leaves the outputs
    // untouched. outputs[o] receives shard lost[o].
    apply_rows(decode.data(), static_cast<int>(lost.size()), data, inputs, length, outputs);
    return true;
}

}  // namespace portable_erasure
