// ErasureCode in plain C++, the loops of portable_erasure.h: the
// implementation CMake compiles where ISA-L is missing (the Windows build).
#include "shared/erasure_code.h"

#include "shared/portable_erasure.h"

// The loops read the matrix itself: no tables.
void ErasureCode::prepare_tables() {}

void ErasureCode::add_shard(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) const
{
    portable_erasure::encode_update(matrix_.data(), data_, recovery_, index, shard, length, recovery);
}

void ErasureCode::encode(const unsigned char* const* data, size_t length, unsigned char* const* recovery) const
{
    portable_erasure::encode(matrix_.data(), data_, recovery_, data, length, recovery);
}

void ErasureCode::apply_rows(const unsigned char* rows, int count, const unsigned char* const* inputs,
                             unsigned char* const* outputs, size_t length) const
{
    portable_erasure::apply_rows(rows, count, data_, inputs, length, outputs);
}

const char* erasure_code_implementation()
{
    return "portable";
}
