// The Reed-Solomon code's field, matrix and loops in plain C++, in every
// build: ErasureCode takes its Cauchy matrix and the rebuild's inverse from
// here, runs its loops where ISA-L is missing (erasure_code_portable.cpp,
// the Windows build), and the tests hold ISA-L against them. The field is
// GF(2^8) with the polynomial 0x11D, the matrix ISA-L's
// gf_gen_cauchy1_matrix, so both give the same bytes.
#pragma once

#include <cstddef>
#include <vector>

namespace portable_erasure {

unsigned char gf_mul(unsigned char a, unsigned char b);
// 0 for 0, as ISA-L's gf_inv.
unsigned char gf_inv(unsigned char a);

// ISA-L's gf_gen_cauchy1_matrix(a, rows, columns): `rows` x `columns`, the
// identity over the first `columns` rows, then row i, column j: 1 / (i ^ j).
std::vector<unsigned char> cauchy_matrix(int rows, int columns);
// Inverts the n x n matrix `in` (which it overwrites) into `out`; false
// when it is singular.
bool invert_matrix(unsigned char* in, unsigned char* out, int n);

// out[i] ^= c * in[i] for i in [0, length).
void multiply_add(unsigned char c, const unsigned char* in, unsigned char* out, size_t length);

// The coefficients (lost.size() x data, row o for lost[o]) that give the
// lost shards from the present ones, listed as ErasureCode::rebuild lists
// them; false when the present rows are singular.
bool decode_matrix(const unsigned char* matrix, int data, const std::vector<int>& present, const std::vector<int>& lost,
                   unsigned char* decode);

// Sets outputs[o]'s bytes [0, length) to the sum over j < data of
// rows[o * data + j] times inputs[j]'s, for o < count: the loop behind
// encode (the recovery rows) and rebuild (decode_matrix's rows).
void apply_rows(const unsigned char* rows, int count, int data, const unsigned char* const* inputs, size_t length,
                unsigned char* const* outputs);

// ErasureCode's encode_update, encode and rebuild (the same contracts), on
// `matrix` = cauchy_matrix(data + recovery, data) and arguments ErasureCode
// has checked.
void encode_update(const unsigned char* matrix, int data, int recovery, int index, const unsigned char* shard,
                   size_t length, unsigned char* const* recovery_shards);
void encode(const unsigned char* matrix, int data, int recovery, const unsigned char* const* shards, size_t length,
            unsigned char* const* recovery_shards);
bool rebuild(const unsigned char* matrix, int data, const std::vector<int>& present, const unsigned char* const* inputs,
             const std::vector<int>& lost, unsigned char* const* outputs, size_t length);

}  // namespace portable_erasure
