// The Reed-Solomon code behind recovery sections: ISA-L's where it is built
// in (Linux), the portable code's elsewhere, the same bytes from both. One
// implementation a build, chosen by CMake as a file: erasure_code.cpp holds
// what both share (the shape, the matrix, every argument check, the
// rebuild's coefficients), erasure_code_isal.cpp or erasure_code_portable.cpp
// the rest.
#pragma once

#include <cstddef>
#include <vector>

// A systematic Reed–Solomon code of `data` shards and `recovery` shards
// (data + recovery <= 255), over GF(2^8) with ISA-L's field and Cauchy
// matrix; the same bytes from ISA-L and from the portable code.
// A shape outside those bounds (or either count below 1) throws
// std::invalid_argument from the constructor, as does a data shard index
// outside [0, data) in encode_update; rebuild answers false to arguments it
// cannot take.
class ErasureCode {
public:
    ErasureCode(int data, int recovery);
    int data() const { return data_; }
    int recovery() const { return recovery_; }
    // Adds data shard `index`'s bytes [0, length) into the recovery
    // shards' bytes [0, length) (each `recovery[r]` has room for
    // `length`): called once per data shard, in any order, on recovery
    // shards that start zeroed, it leaves them encoded. Shards may be fed
    // in pieces: the same offset range of every shard at a time.
    void encode_update(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) const;
    // Sets the recovery shards' bytes [0, length) to the code of the data
    // shards' bytes [0, length) (`data[j]` is shard j's): what
    // encode_update leaves after every data shard, in one pass over them.
    void encode(const unsigned char* const* data, size_t length, unsigned char* const* recovery) const;
    // Rebuilds the shards in `lost` (indexes 0..data+recovery-1, data
    // shards first) from `data()` shards that are present: `present`
    // lists their indexes (exactly data() of them, in any order) and
    // `inputs` their bytes; `outputs[k]` receives lost[k]. False when the
    // present shards cannot rebuild them (never when exactly data() are
    // given, for a Cauchy matrix every square submatrix is invertible).
    // Also false, with nothing written, when `present` does not hold exactly
    // data() indexes, or an index is out of range, repeated, or both
    // present and lost. Like encode_update, it works on any offset range
    // of the shards.
    bool rebuild(const std::vector<int>& present, const unsigned char* const* inputs,
                 const std::vector<int>& lost, unsigned char* const* outputs, size_t length) const;

private:
    // Each implementation's own part, in its own file, on arguments that
    // erasure_code.cpp has checked: prepare_tables readies the matrix for
    // the calls, add_shard is encode_update's sum, and apply_rows sets
    // outputs[o] to the sum over j of rows[o * data() + j] times inputs[j],
    // for o < count (the rebuild's coefficients, a row a lost shard).
    void prepare_tables();
    void add_shard(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) const;
    void apply_rows(const unsigned char* rows, int count, const unsigned char* const* inputs,
                    unsigned char* const* outputs, size_t length) const;

    int data_;
    int recovery_;
    // (data + recovery) x data: the identity, then the recovery rows.
    std::vector<unsigned char> matrix_;
    // ISA-L's expansion of the recovery rows (32 bytes a coefficient),
    // made once; empty for the portable code, which needs none.
    std::vector<unsigned char> tables_;
};

// Which implementation runs: "ISA-L" or "portable".
const char* erasure_code_implementation();
