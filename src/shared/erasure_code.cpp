// What ErasureCode's two implementations share: the shape, ISA-L's Cauchy
// matrix, the checks of every argument, and the rebuild's coefficients.
// The rest is the implementation's own file, which CMake chooses.
#include "shared/erasure_code.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "shared/portable_erasure.h"

namespace {

// A shard index, 254 at the highest, also serves as a field element and so must fit a byte.
constexpr int most_shards = 255;

bool valid_rebuild(int data, int recovery, const std::vector<int>& present, const std::vector<int>& lost)
{
    if (present.size() != static_cast<size_t>(data)) return false;
    std::array<bool, most_shards> seen{};
    const auto take = [&](int index) {
        if (index < 0 || index >= data + recovery || seen[static_cast<size_t>(index)]) return false;
        seen[static_cast<size_t>(index)] = true;
        return true;
    };
    return std::all_of(present.begin(), present.end(), take) && std::all_of(lost.begin(), lost.end(), take);
}

}  // namespace

ErasureCode::ErasureCode(int data, int recovery) : data_(data), recovery_(recovery)
{
    if (data < 1 || recovery < 1 || data > most_shards - recovery)
        throw std::invalid_argument("an erasure code needs 1 or more data and recovery shards, 255 at most in all");
    matrix_ = portable_erasure::cauchy_matrix(data + recovery, data);
    prepare_tables();
}

void ErasureCode::encode_update(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) const
{
    if (index < 0 || index >= data_) throw std::invalid_argument("no such data shard");
    add_shard(index, shard, length, recovery);
}

bool ErasureCode::rebuild(const std::vector<int>& present, const unsigned char* const* inputs,
                          const std::vector<int>& lost, unsigned char* const* outputs, size_t length) const
{
    if (!valid_rebuild(data_, recovery_, present, lost)) return false;
    if (lost.empty()) return true;
    // The coefficients come from the portable inverse in both: ISA-L's
    // gf_invert_matrix multiplies through a function call per product,
    // 25 ms for 200 shards, for each slice rebuilt; the same inverse here
    // takes a fifth of a ms.
    std::vector<unsigned char> decode(lost.size() * static_cast<size_t>(data_));
    if (!portable_erasure::decode_matrix(matrix_.data(), data_, present, lost, decode.data())) return false;
    apply_rows(decode.data(), static_cast<int>(lost.size()), inputs, outputs, length);
    return true;
}
