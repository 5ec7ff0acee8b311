// ErasureCode through Intel's ISA-L, several GB/s: the implementation CMake
// compiles where ISA-L is installed (every build but Windows requires it).
#include "shared/erasure_code.h"

#include <algorithm>
#include <vector>

#include <isa-l/erasure_code.h>

namespace {

// ISA-L counts bytes in an int: longer shards go in steps.
constexpr size_t isal_step = size_t{1} << 30;

// ISA-L reads through these without writing; its prototypes lack the const.
unsigned char* writable(const unsigned char* p)
{
    return const_cast<unsigned char*>(p);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}
unsigned char** writable(const unsigned char* const* p)
{
    return const_cast<unsigned char**>(p);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}
unsigned char** writable(unsigned char* const* p)
{
    return const_cast<unsigned char**>(p);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

// The same shards, `offset` bytes on.
std::vector<unsigned char*> advanced(const unsigned char* const* shards, size_t count, size_t offset)
{
    std::vector<unsigned char*> moved(count);
    for (size_t i = 0; i < count; ++i) moved[i] = writable(shards[i]) + offset;
    return moved;
}

// Calls step(in, out, bytes) for each of ISA-L's steps over [0, length),
// with the `ins` input and `outs` output shards moved on to it. The first
// step takes them as given, so that shards of a GiB or less, every call
// in practice, copy no pointers.
template <typename Step>
void in_steps(const unsigned char* const* in, size_t ins, unsigned char* const* out, size_t outs, size_t length,
              Step step)
{
    step(writable(in), writable(out), static_cast<int>(std::min(isal_step, length)));
    for (size_t begin = isal_step; begin < length; begin += isal_step) {
        std::vector<unsigned char*> moved_in = advanced(in, ins, begin);
        std::vector<unsigned char*> moved_out = advanced(out, outs, begin);
        step(moved_in.data(), moved_out.data(), static_cast<int>(std::min(isal_step, length - begin)));
    }
}

// The `rows` outputs from the `data` inputs through coefficients that
// ec_init_tables has expanded.
void encode_rows(const unsigned char* tables, int data, int rows, const unsigned char* const* in,
                 unsigned char* const* out, size_t length)
{
    in_steps(in, static_cast<size_t>(data), out, static_cast<size_t>(rows), length,
             [&](unsigned char** step_in, unsigned char** step_out, int bytes) {
                 ::ec_encode_data(bytes, data, rows, writable(tables), step_in, step_out);
             });
}

}  // namespace

// The recovery rows expanded once, 32 bytes a coefficient.
void ErasureCode::prepare_tables()
{
    const auto k = static_cast<size_t>(data_);
    tables_.resize(32 * k * static_cast<size_t>(recovery_));
    ::ec_init_tables(data_, recovery_, &matrix_[k * k], tables_.data());
}

void ErasureCode::add_shard(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) const
{
    in_steps(&shard, 1, recovery, static_cast<size_t>(recovery_), length,
             [&](unsigned char** step_in, unsigned char** step_out, int bytes) {
                 ::ec_encode_data_update(bytes, data_, recovery_, index, writable(tables_.data()), step_in[0], step_out);
             });
}

void ErasureCode::encode(const unsigned char* const* data, size_t length, unsigned char* const* recovery) const
{
    encode_rows(tables_.data(), data_, recovery_, data, recovery, length);
}

// The rebuild's rows differ with every set of lost shards: expanded here.
void ErasureCode::apply_rows(const unsigned char* rows, int count, const unsigned char* const* inputs,
                             unsigned char* const* outputs, size_t length) const
{
    std::vector<unsigned char> tables(32 * static_cast<size_t>(count) * static_cast<size_t>(data_));
    ::ec_init_tables(data_, count, writable(rows), tables.data());
    encode_rows(tables.data(), data_, count, inputs, outputs, length);
}

const char* erasure_code_implementation()
{
    return "ISA-L";
}
