/*
 * Checks the code's shape and the shard indexes, then hands the byte work to ISA-L or to the
 * portable code, whichever was chosen at compile time. The constructor makes the matrix once, with
 * ISA-L also the tables expanded from its recovery rows, and the const methods afterwards only
 * read them. With ISA-L, shards longer than 1 GiB are worked through in steps, every shard pointer
 * moving on by the same offset. Rebuilding needs coefficients that depend on which shards survive,
 * so it derives them on each call.
 */
#include "shared/erasure_code.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "shared/erasure_code_portable.h"

#ifdef PLIVANTO_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

// A shard index, 254 at the highest, also serves as a field element and so must fit a byte.
constexpr int most_shards = 255;

// Both lists mark the same `seen` table, so an index repeated in one list or shared by the two is
// refused. With 3 data and 2 recovery shards, present {0, 2, 4} and lost {1, 3} pass; lost {1, 4}
// fails because 4 is taken already.
bool valid_rebuild(int data, int recovery, const std::vector<int>& present, const std::vector<int>& lost)
{
    if (present.size() != static_cast<size_t>(data)) return false;
    std::array<bool, most_shards> seen{};
    const auto take = [&](int index) {
        // The range tests must come first: they guard the lookup in `seen`.
        if (index < 0 || index >= data + recovery || seen[static_cast<size_t>(index)]) return false;
        seen[static_cast<size_t>(index)] = true;
        return true;
    };
    // `all_of` copies `take`, but the lambda holds `seen` by reference, so marks made for
    // `present` are still there for `lost`.
    return std::all_of(present.begin(), present.end(), take) && std::all_of(lost.begin(), lost.end(), take);
}

#ifdef PLIVANTO_HAVE_ISAL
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
    // Only pointers are made here; the bytes stay in the caller's shards.
    for (size_t i = 0; i < count; ++i) moved[i] = writable(shards[i]) + offset;
    return moved;
}
#endif

}  // namespace

ErasureCode::ErasureCode(int data, int recovery) : data_(data), recovery_(recovery)
{
    // Subtracting avoids the int overflow that data + recovery could cause, and `recovery` is
    // known to be positive by then. 200 data shards allow 55 recovery shards (200 > 200 is false)
    // but not 56 (200 > 199).
    if (data < 1 || recovery < 1 || data > most_shards - recovery)
        throw std::invalid_argument("an erasure code needs 1 or more data and recovery shards, 255 at most in all");
#ifdef PLIVANTO_HAVE_ISAL
    const auto k = static_cast<size_t>(data);
    matrix_.resize((k + static_cast<size_t>(recovery)) * k);
    ::gf_gen_cauchy1_matrix(matrix_.data(), data + recovery, data);
    // Data shards are stored as they are, so only the rows after the k x k identity need tables:
    // 10 data and 4 recovery shards take 32 * 10 * 4 = 1280 bytes.
    tables_.resize(32 * k * static_cast<size_t>(recovery));
    ::ec_init_tables(data, recovery, &matrix_[k * k], tables_.data());
#else
    matrix_ = portable_erasure::cauchy_matrix(data + recovery, data);
#endif
}

void ErasureCode::encode_update(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) const
{
    // The index selects a column of coefficients, so one out of range would read the wrong ones or
    // run outside the table.
    if (index < 0 || index >= data_) throw std::invalid_argument("no such data shard");
#ifdef PLIVANTO_HAVE_ISAL
    // The usual length goes in one call without allocating pointer lists. A shard of 2.5 GiB takes
    // the loop below instead, in steps of 1, 1 and 0.5 GiB.
    if (length <= isal_step) {
        ::ec_encode_data_update(static_cast<int>(length), data_, recovery_, index, writable(tables_.data()),
                                writable(shard), writable(recovery));
        return;
    }
    for (size_t begin = 0; begin < length; begin += isal_step) {
        std::vector<unsigned char*> out = advanced(recovery, static_cast<size_t>(recovery_), begin);
        ::ec_encode_data_update(static_cast<int>(std::min(isal_step, length - begin)), data_, recovery_, index,
                                writable(tables_.data()), writable(shard + begin), out.data());
    }
#else
    portable_erasure::encode_update(matrix_.data(), data_, recovery_, index, shard, length, recovery);
#endif
}

void ErasureCode::encode(const unsigned char* const* data, size_t length, unsigned char* const* recovery) const
{
#ifdef PLIVANTO_HAVE_ISAL
    if (length <= isal_step) {
        ::ec_encode_data(static_cast<int>(length), data_, recovery_, writable(tables_.data()), writable(data),
                         writable(recovery));
        return;
    }
    // Byte n of a recovery shard depends only on byte n of the data shards, so the steps are
    // independent as long as inputs and outputs advance together.
    for (size_t begin = 0; begin < length; begin += isal_step) {
        std::vector<unsigned char*> in = advanced(data, static_cast<size_t>(data_), begin);
        std::vector<unsigned char*> out = advanced(recovery, static_cast<size_t>(recovery_), begin);
        ::ec_encode_data(static_cast<int>(std::min(isal_step, length - begin)), data_, recovery_,
                         writable(tables_.data()), in.data(), out.data());
    }
#else
    portable_erasure::encode(matrix_.data(), data_, recovery_, data, length, recovery);
#endif
}

bool ErasureCode::rebuild(const std::vector<int>& present, const unsigned char* const* inputs,
                          const std::vector<int>& lost, unsigned char* const* outputs, size_t length) const
{
    if (!valid_rebuild(data_, recovery_, present, lost)) return false;
    // The lists are checked even when nothing is lost, so a wrong `present` still answers false.
    if (lost.empty()) return true;
#ifdef PLIVANTO_HAVE_ISAL
    // The coefficients come from the portable code: ISA-L's gf_invert_matrix
    // multiplies through a function call per product, 25 ms for 200 shards,
    // for each slice rebuilt; the same inverse here takes a fifth of a ms.
    const auto k = static_cast<size_t>(data_);
    std::vector<unsigned char> decode(lost.size() * k);
    if (!portable_erasure::decode_matrix(matrix_.data(), data_, present, lost, decode.data())) return false;
    const auto rows_lost = static_cast<int>(lost.size());
    // These tables are local, unlike `tables_`, because they hold for this choice of present and
    // lost shards only; they do serve every step of the loop below.
    std::vector<unsigned char> tables(32 * decode.size());
    ::ec_init_tables(data_, rows_lost, decode.data(), tables.data());
    if (length <= isal_step) {
        ::ec_encode_data(static_cast<int>(length), data_, rows_lost, tables.data(), writable(inputs), writable(outputs));
        return true;
    }
    for (size_t begin = 0; begin < length; begin += isal_step) {
        std::vector<unsigned char*> in = advanced(inputs, k, begin);
        std::vector<unsigned char*> out = advanced(outputs, lost.size(), begin);
        ::ec_encode_data(static_cast<int>(std::min(isal_step, length - begin)), data_, rows_lost, tables.data(),
                         in.data(), out.data());
    }
    return true;
#else
    return portable_erasure::rebuild(matrix_.data(), data_, present, inputs, lost, outputs, length);
#endif
}

const char* erasure_code_implementation()
{
#ifdef PLIVANTO_HAVE_ISAL
    return "ISA-L";
#else
    return "portable";
#endif
}
