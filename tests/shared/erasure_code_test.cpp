/*
 * Compares two erasure coders, the ErasureCode class and the portable_erasure functions, byte for
 * byte with a slow reference that does its own GF(2^8) arithmetic. Random data shards go through
 * encode_by_definition; the coders must produce the same recovery shards and must rebuild chosen
 * shards from enough of the others. Index i below the data count means data shard i, and index
 * data + r means recovery shard r. The update path adds into its outputs, so they are zeroed
 * first, while encode and rebuild overwrite, so those outputs start at 0xA5. Further tests pin the
 * refused shapes, indexes and sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/erasure_code.h"
#include "shared/portable_erasure.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Shards = std::vector<Bytes>;

// The field from its definition, apart from both implementations: GF(2)
// polynomials multiplied bit by bit, reduced by x^8 + x^4 + x^3 + x^2 + 1.
unsigned char field_product(unsigned a, unsigned b)
{
    unsigned product = 0;
    for (; b != 0; b >>= 1U) {
        if ((b & 1U) != 0) product ^= a;
        a <<= 1U;
        // Bit 8 set means the degree reached 8; the XOR clears it and folds the rest back in, so a
        // stays below 0x100 for the next shift. For example 0x80 times 2 becomes 0x100, then 0x1D.
        if ((a & 0x100U) != 0) a ^= 0x11DU;
    }
    return static_cast<unsigned char>(product);
}

// Searches for the x whose product with a is 1. Zero has no inverse, so it records a test failure
// and returns 0; callers have to keep zero out.
unsigned char field_inverse(unsigned char a)
{
    for (unsigned x = 1; x < 256; ++x)
        if (field_product(a, x) == 1) return static_cast<unsigned char>(x);
    ADD_FAILURE() << "no inverse of " << unsigned{a};
    return 0;
}

// Recovery shard r from the code's definition: byte b is the sum over data
// shards j of (1 / ((data + r) ^ j)) * data[j][b].
Shards encode_by_definition(const Shards& data, int recovery)
{
    const int k = static_cast<int>(data.size());
    // All 65536 products are computed up front, so the loop over shard bytes is a lookup in the
    // one row that belongs to its coefficient.
    std::vector<std::array<unsigned char, 256>> times(256);
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b) times[a][b] = field_product(a, b);
    // Must start at zero, because each data shard's product is XORed in, and XOR is addition in
    // this field.
    Shards out(static_cast<size_t>(recovery), Bytes(data[0].size(), 0));
    for (int r = 0; r < recovery; ++r)
        for (int j = 0; j < k; ++j) {
            // The divisor is never 0, since k + r is at least k and j is below it. The cast needs
            // k + r to be at most 255. With k = 2 and r = 0 the divisors are 2 and 3, so the
            // coefficients are 0x8E and 0xF4.
            const auto& row = times[field_inverse(static_cast<unsigned char>((k + r) ^ j))];
            for (size_t b = 0; b < data[0].size(); ++b) out[static_cast<size_t>(r)][b] ^= row[data[static_cast<size_t>(j)][b]];
        }
    return out;
}

Shards random_shards(int count, size_t length, std::mt19937& random)
{
    // Draws unsigned values and narrows them, because the standard does not define
    // uniform_int_distribution for character types.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    Shards shards(static_cast<size_t>(count), Bytes(length));
    for (Bytes& shard : shards)
        for (unsigned char& b : shard) b = static_cast<unsigned char>(byte(random));
    return shards;
}

// Points at byte `offset` of each shard named in `which`, in that order. The pointers do not own
// the bytes and hold only while the shards are neither resized nor destroyed.
std::vector<unsigned char*> offset_pointers(Shards& shards, const std::vector<size_t>& which, size_t offset)
{
    std::vector<unsigned char*> pointers;
    for (size_t i : which) pointers.push_back(shards[i].data() + offset);
    return pointers;
}

std::vector<size_t> all_of(const Shards& shards)
{
    std::vector<size_t> indexes(shards.size());
    std::iota(indexes.begin(), indexes.end(), 0);
    return indexes;
}

// The two implementations behind one interface: the library's (ISA-L on
// Linux) and the portable code.
struct Implementation {
    std::string name;
    // Adds one data shard's share into all the recovery buffers, so the buffers have to be zeroed
    // before the first shard and each data shard passed exactly once.
    std::function<void(int index, const unsigned char* shard, size_t length, unsigned char* const* recovery)> update;
    // inputs[i] is the shard numbered present[i], and outputs[o] receives the shard numbered
    // lost[o]. False means the sets were refused.
    std::function<bool(const std::vector<int>& present, const unsigned char* const* inputs, const std::vector<int>& lost,
                       unsigned char* const* outputs, size_t length)>
        rebuild;
};

// The first entry is the library, which the one-pass test relies on when it takes element 0. Its
// lambdas hold `code` by reference, so the code must outlive the result; the portable lambdas
// share ownership of their matrix.
std::vector<Implementation> implementations(const ErasureCode& code)
{
    auto matrix = std::make_shared<Bytes>(portable_erasure::cauchy_matrix(code.data() + code.recovery(), code.data()));
    const int k = code.data();
    const int m = code.recovery();
    return {
        {erasure_code_implementation(),
         [&code](int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) {
             code.encode_update(index, shard, length, recovery);
         },
         [&code](const std::vector<int>& present, const unsigned char* const* inputs, const std::vector<int>& lost,
                 unsigned char* const* outputs, size_t length) { return code.rebuild(present, inputs, lost, outputs, length); }},
        {"portable code",
         [matrix, k, m](int index, const unsigned char* shard, size_t length, unsigned char* const* recovery) {
             portable_erasure::encode_update(matrix->data(), k, m, index, shard, length, recovery);
         },
         [matrix, k](const std::vector<int>& present, const unsigned char* const* inputs, const std::vector<int>& lost,
                     unsigned char* const* outputs, size_t length) {
             return portable_erasure::rebuild(matrix->data(), k, present, inputs, lost, outputs, length);
         }},
    };
}

Shards encode_whole(const Implementation& implementation, const Shards& data, int recovery)
{
    Shards out(static_cast<size_t>(recovery), Bytes(data[0].size(), 0));
    std::vector<unsigned char*> pointers = offset_pointers(out, all_of(out), 0);
    for (size_t j = 0; j < data.size(); ++j)
        implementation.update(static_cast<int>(j), data[j].data(), data[j].size(), pointers.data());
    return out;
}

// Pieces of random lengths, the data shards of each in a shuffled order.
Shards encode_in_pieces(const Implementation& implementation, const Shards& data, int recovery, std::mt19937& random)
{
    const size_t length = data[0].size();
    Shards out(static_cast<size_t>(recovery), Bytes(length, 0));
    std::vector<int> order(data.size());
    std::iota(order.begin(), order.end(), 0);
    // The upper bound is kept at 1 or more, as a distribution from 1 to 0 would be invalid for
    // lengths below 3. A length of 33 gives pieces of 1 to 11 bytes, so at least three of them.
    std::uniform_int_distribution<size_t> piece(1, std::max<size_t>(1, length / 3));
    for (size_t begin = 0; begin < length;) {
        const size_t count = std::min(piece(random), length - begin);
        // Each piece still takes every data shard once. The order may change from piece to piece
        // because XOR gives the same sum in any order.
        std::shuffle(order.begin(), order.end(), random);
        std::vector<unsigned char*> pointers = offset_pointers(out, all_of(out), begin);
        for (int j : order)
            implementation.update(j, data[static_cast<size_t>(j)].data() + begin, count, pointers.data());
        begin += count;
    }
    return out;
}

// Rebuilds `lost` from `present` in `all` (the data shards, then the
// recovery shards) and checks every byte; outputs start as noise.
void expect_rebuilt(const Implementation& implementation, Shards all, const std::vector<int>& present,
                    const std::vector<int>& lost)
{
    const size_t length = all[0].size();
    std::vector<const unsigned char*> inputs;
    for (int p : present) inputs.push_back(all[static_cast<size_t>(p)].data());
    Shards outputs(lost.size(), Bytes(length, 0xA5));
    std::vector<unsigned char*> output_pointers = offset_pointers(outputs, all_of(outputs), 0);
    // A failed ASSERT leaves only this helper, which skips comparing outputs that were never
    // rebuilt; the calling test goes on.
    ASSERT_TRUE(implementation.rebuild(present, inputs.data(), lost, output_pointers.data(), length)) << implementation.name;
    for (size_t o = 0; o < lost.size(); ++o)
        EXPECT_EQ(outputs[o], all[static_cast<size_t>(lost[o])]) << implementation.name << ": shard " << lost[o];
}

// The data shards followed by their recovery shards.
Shards encoded_set(const ErasureCode& code, size_t length, std::mt19937& random)
{
    Shards all = random_shards(code.data(), length, random);
    // The recovery shards come from the reference, not from a coder under test, so a coder that
    // encodes and rebuilds with the same mistake cannot pass.
    Shards recovery = encode_by_definition(all, code.recovery());
    all.insert(all.end(), recovery.begin(), recovery.end());
    return all;
}

// Every lost set that leaves at least data() shards, rebuilt from data()
// of the rest in a shuffled order.
struct Pattern {
    std::vector<int> present;
    std::vector<int> lost;
};
Pattern pattern_of(unsigned lost_mask, int shards, int data, std::mt19937& random)
{
    Pattern pattern;
    // Bit i of the mask set means shard i is lost. Mask 5 over 5 shards gives lost 0 and 2,
    // present 1, 3 and 4.
    for (int i = 0; i < shards; ++i) ((lost_mask >> static_cast<unsigned>(i)) & 1U ? pattern.lost : pattern.present).push_back(i);
    std::shuffle(pattern.present.begin(), pattern.present.end(), random);
    std::shuffle(pattern.lost.begin(), pattern.lost.end(), random);
    // Shuffling before the cut varies which of the surplus shards are used. The mask must leave at
    // least `data` shards present, or resize would pad the list with extra zeros, that is, with
    // shard 0.
    pattern.present.resize(static_cast<size_t>(data));
    return pattern;
}

TEST(ErasureCode, TheFieldAndMatrixAreIsaLs)
{
    // Pinned from the definition: 1/2 and 1/3 in GF(2^8) mod 0x11D.
    ASSERT_EQ(field_inverse(2), 0x8E);
    ASSERT_EQ(field_inverse(3), 0xF4);
    const Shards data = {{0x01, 0x02, 0x80, 0xFF, 0x00}, {0x00, 0x01, 0x01, 0xFF, 0x53}};
    // k = 2, m = 1: recovery = (1/2) d0 + (1/3) d1.
    const Bytes expected = {0x8E, 0xF5, 0xB4, 0xA4, 0x31};
    ASSERT_EQ(encode_by_definition(data, 1)[0], expected);
    const ErasureCode code(2, 1);
    for (const Implementation& implementation : implementations(code))
        EXPECT_EQ(encode_whole(implementation, data, 1)[0], expected) << implementation.name;

    // Five rows of three, stored row by row: the identity on top, which passes data through, then
    // the recovery rows. Row 3 holds the inverses of 3, 2 and 1, that is 0xF4, 0x8E and 1.
    const Bytes matrix = portable_erasure::cauchy_matrix(5, 3);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(matrix[static_cast<size_t>(i * 3 + j)], i < 3 ? (i == j ? 1 : 0) : field_inverse(static_cast<unsigned char>(i ^ j)))
                << i << ", " << j;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(portable_erasure::gf_mul(static_cast<unsigned char>(a), static_cast<unsigned char>(b)), field_product(a, b))
                << a << " * " << b;
}

// Shard counts and the bytes in each shard. The reference encoder needs data + recovery to be at
// most 255, which the shapes below keep; 253 + 2 reaches it.
struct Shape {
    int data;
    int recovery;
    size_t length;
};

TEST(ErasureCode, BothImplementationsEncodeAsTheDefinitionWholeAndInPieces)
{
    // None of the lengths is a multiple of 16, so code working in blocks of 16 or more bytes also
    // has a tail to handle.
    const Shape shapes[] = {{1, 1, 1000}, {2, 1, 33}, {3, 2, 4097}, {10, 4, 65536 + 17}, {200, 3, 1500}, {253, 2, 777}};
    // The fixed seed repeats the same data on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 random(18);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.data) + " + " + std::to_string(shape.recovery));
        const ErasureCode code(shape.data, shape.recovery);
        const Shards data = random_shards(shape.data, shape.length, random);
        const Shards expected = encode_by_definition(data, shape.recovery);
        for (const Implementation& implementation : implementations(code)) {
            EXPECT_EQ(encode_whole(implementation, data, shape.recovery), expected) << implementation.name;
            EXPECT_EQ(encode_in_pieces(implementation, data, shape.recovery, random), expected) << implementation.name;
        }
    }
}

TEST(ErasureCode, EncodeInOnePassEqualsAnUpdateForEachDataShard)
{
    const Shape shapes[] = {{1, 1, 1000}, {2, 1, 33}, {3, 2, 4097}, {10, 4, 65536 + 17}, {200, 3, 1500}, {253, 2, 777}};
    std::mt19937 random(19);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.data) + " + " + std::to_string(shape.recovery));
        const ErasureCode code(shape.data, shape.recovery);
        const Shards data = random_shards(shape.data, shape.length, random);
        // The expected bytes come from the library's own update path, which the test above ties to
        // the definition.
        const Shards expected = encode_whole(implementations(code)[0], data, shape.recovery);
        const Bytes matrix = portable_erasure::cauchy_matrix(shape.data + shape.recovery, shape.data);
        const std::vector<std::pair<std::string, std::function<void(const unsigned char* const*, size_t, unsigned char* const*)>>>
            encoders = {
                {erasure_code_implementation(),
                 [&code](const unsigned char* const* in, size_t length, unsigned char* const* out) { code.encode(in, length, out); }},
                {"portable code",
                 [&](const unsigned char* const* in, size_t length, unsigned char* const* out) {
                     portable_erasure::encode(matrix.data(), shape.data, shape.recovery, in, length, out);
                 }},
            };
        for (const auto& [name, encode] : encoders) {
            // Outputs start as noise: encode sets them, it adds nothing. Two
            // offset ranges, each on its own.
            Shards out(static_cast<size_t>(shape.recovery), Bytes(shape.length, 0xA5));
            // A length of 1000 splits into 333 and 667 bytes. The two ranges cover the whole
            // shard, so any byte that encode skips stays 0xA5 and shows up in the comparison.
            const size_t split = shape.length / 3;
            for (const auto& [begin, length] : {std::pair{size_t{0}, split}, std::pair{split, shape.length - split}}) {
                std::vector<const unsigned char*> in;
                for (const Bytes& shard : data) in.push_back(shard.data() + begin);
                std::vector<unsigned char*> pointers = offset_pointers(out, all_of(out), begin);
                encode(in.data(), length, pointers.data());
            }
            EXPECT_EQ(out, expected) << name;
        }
    }
}

TEST(ErasureCode, EveryPatternOfUpToRecoveryLostShardsIsRebuilt)
{
    const Shape shapes[] = {{5, 3, 301}, {6, 2, 64}, {1, 1, 17}, {1, 4, 40}, {4, 1, 100}};
    std::mt19937 random(5);
    for (const Shape& shape : shapes) {
        const ErasureCode code(shape.data, shape.recovery);
        const Shards all = encoded_set(code, shape.length, random);
        const int shards = shape.data + shape.recovery;
        // The mask runs over data and recovery shards alike, so lost recovery shards are rebuilt
        // too. For 5 + 3 that is 255 masks, of which 8 + 28 + 56 = 92 lose at most three shards.
        for (unsigned mask = 1; mask < (1U << static_cast<unsigned>(shards)); ++mask) {
            // Losing more than this leaves fewer than `data` shards, too few to determine the
            // missing ones.
            if (std::popcount(mask) > shape.recovery) continue;
            // Made once per mask, so both implementations face the same sets in the same order.
            const Pattern pattern = pattern_of(mask, shards, shape.data, random);
            SCOPED_TRACE(std::to_string(shape.data) + " + " + std::to_string(shape.recovery) + ", lost mask " + std::to_string(mask));
            for (const Implementation& implementation : implementations(code))
                expect_rebuilt(implementation, all, pattern.present, pattern.lost);
        }
    }
}

TEST(ErasureCode, RandomLossesInALargeGroupAreRebuilt)
{
    std::mt19937 random(200);
    const ErasureCode code(200, 3);
    const Shards all = encoded_set(code, 999, random);
    std::uniform_int_distribution<unsigned> lost_count(1, 3);
    for (int round = 0; round < 12; ++round) {
        // With 203 shards the sets no longer fit an unsigned mask, so a shuffled index list is cut
        // instead: the first `lost` entries are lost and the next 200 present. With two lost, the
        // last entry is in neither set.
        std::vector<int> order(all.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        const auto lost = static_cast<std::ptrdiff_t>(lost_count(random));
        const std::vector<int> lost_shards(order.begin(), order.begin() + lost);
        const std::vector<int> present(order.begin() + lost, order.begin() + lost + 200);
        SCOPED_TRACE("round " + std::to_string(round));
        for (const Implementation& implementation : implementations(code))
            expect_rebuilt(implementation, all, present, lost_shards);
    }
}

TEST(ErasureCode, AnOffsetRangeIsRebuiltOnItsOwn)
{
    std::mt19937 random(64);
    const ErasureCode code(7, 3);
    Shards all = encoded_set(code, 5000, random);
    // Mixes data shards with recovery shards 8 and 9, out of order; the lost set includes recovery
    // shard 7 as well as data shards 3 and 1.
    const std::vector<int> present = {9, 0, 8, 2, 6, 4, 5};
    const std::vector<int> lost = {3, 1, 7};
    for (const Implementation& implementation : implementations(code)) {
        Shards outputs(lost.size(), Bytes(5000, 0xA5));
        // Byte b of a shard depends only on byte b of the others, so a range can be rebuilt alone
        // if inputs and outputs are shifted equally. The later range goes first, so a write past
        // the end of the second would land on bytes already rebuilt.
        for (const auto& [begin, end] : {std::pair<size_t, size_t>{1234, 5000}, {0, 1234}}) {
            std::vector<const unsigned char*> inputs;
            for (int p : present) inputs.push_back(all[static_cast<size_t>(p)].data() + begin);
            std::vector<unsigned char*> out = offset_pointers(outputs, all_of(outputs), begin);
            ASSERT_TRUE(implementation.rebuild(present, inputs.data(), lost, out.data(), end - begin));
        }
        for (size_t o = 0; o < lost.size(); ++o)
            EXPECT_EQ(outputs[o], all[static_cast<size_t>(lost[o])]) << implementation.name << ": shard " << lost[o];
    }
}

TEST(ErasureCode, ShapesOutsideTheFieldAreRefused)
{
    // Either a count is below 1 or the total is 256.
    const std::pair<int, int> refused[] = {{0, 1}, {1, 0}, {-1, 2}, {2, -1}, {254, 2}, {128, 128}, {1, 255}, {255, 1}};
    for (const auto& [data, recovery] : refused)
        EXPECT_THROW(ErasureCode(data, recovery), std::invalid_argument) << data << " + " << recovery;
    // The first three total 255, the largest total accepted, with the split at both extremes and
    // near the middle.
    const std::pair<int, int> taken[] = {{254, 1}, {1, 254}, {128, 127}, {1, 1}};
    for (const auto& [data, recovery] : taken) {
        const ErasureCode code(data, recovery);
        EXPECT_EQ(code.data(), data);
        EXPECT_EQ(code.recovery(), recovery);
    }
}

TEST(ErasureCode, AnUnknownDataShardIsRefused)
{
    const ErasureCode code(3, 2);
    Shards recovery(2, Bytes(4, 0));
    std::vector<unsigned char*> pointers = offset_pointers(recovery, all_of(recovery), 0);
    const Bytes shard(4, 1);
    // Valid data indexes are 0 to 2. Here 3 and 4 are real shards of the set, but recovery shards,
    // so they cannot be fed in as data.
    for (int index : {-1, 3, 4})
        EXPECT_THROW(code.encode_update(index, shard.data(), shard.size(), pointers.data()), std::invalid_argument) << index;
    // A refusal has to come before any byte is added; a nonzero shard would otherwise have changed
    // these zeros.
    EXPECT_EQ(recovery, Shards(2, Bytes(4, 0)));
}

TEST(ErasureCode, RebuildRefusesPresentAndLostSetsItCannotTake)
{
    struct Case {
        const char* what;
        std::vector<int> present;
        std::vector<int> lost;
    };
    // A valid call for 4 + 2 would be present {0, 1, 2, 4} with lost {3}. It takes exactly four
    // present indexes, all indexes from 0 to 5, and no index named twice within or across the
    // sets.
    const Case cases[] = {
        {"too few present", {0, 1, 2}, {3}},
        {"too many present", {0, 1, 2, 4, 5}, {3}},
        {"a present index below 0", {-1, 1, 2, 4}, {3}},
        {"a present index past the last", {0, 1, 2, 6}, {3}},
        {"a lost index past the last", {0, 1, 2, 4}, {6}},
        {"a lost index below 0", {0, 1, 2, 4}, {-1}},
        {"a present index twice", {0, 1, 1, 4}, {3}},
        {"a lost index twice", {0, 1, 2, 4}, {3, 3}},
        {"an index both present and lost", {0, 1, 2, 4}, {2}},
    };
    std::mt19937 random(4);
    const ErasureCode code(4, 2);
    const Shards all = encoded_set(code, 16, random);
    std::vector<const unsigned char*> inputs;
    // Five pointers, to match the longest present list. They are not paired with each case's
    // indexes, since no case should get as far as using the data.
    for (int i = 0; i < 5; ++i) inputs.push_back(all[static_cast<size_t>(i)].data());
    for (const Case& c : cases) {
        // Two buffers, as the longest lost list has two entries; the noise shows whether a refused
        // call wrote anything.
        Shards outputs(2, Bytes(16, 0xA5));
        std::vector<unsigned char*> pointers = offset_pointers(outputs, all_of(outputs), 0);
        EXPECT_FALSE(code.rebuild(c.present, inputs.data(), c.lost, pointers.data(), 16)) << c.what;
        EXPECT_EQ(outputs, Shards(2, Bytes(16, 0xA5))) << c.what;
    }
}

// Both implementations give the same bytes, so the other tests would still pass if a Linux build
// used the portable code; only the reported name reveals it. EXPECT_STREQ compares the text rather
// than the pointers.
TEST(ErasureCode, LinuxBuildsRunIsaL)
{
#ifdef __linux__
    EXPECT_STREQ(erasure_code_implementation(), "ISA-L");
#else
    EXPECT_STREQ(erasure_code_implementation(), "portable");
#endif
}

}  // namespace
