/*
 * Checks how recovery counts are parsed and how an input is divided into data and recovery
 * sections of a given size. Most tests call size_recovery_set with a total, a section size and a
 * request, require its result to be ok, and only then read the layout it filled in. The unaligned
 * layouts go through one shared check, expect_fits, which measures every data and recovery file of
 * the set against the size. Aligned layouts repeat those checks in their own loop, because their
 * data heads carry fill that counts towards the size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "shared/section.h"
#include "shared/section_layout.h"
#include "krovet/recovery_sizing.h"

namespace {

TEST(RecoveryCount, IsACountOrAPercentage)
{
    // One of count and percent is zero in each case, as a request is either a number of sections
    // or a share of the group.
    struct Case {
        const char* text;
        int32_t count;
        int32_t percent;
    };
    // 254 is the largest count, since a group holds at most 255 sections and needs one for data. A
    // leading zero is read as decimal, so "02" is 2.
    const Case cases[] = {{"1", 1, 0}, {"2", 2, 0}, {"02", 2, 0}, {"254", 254, 0},
                          {"1%", 0, 1}, {"10%", 0, 10}, {"100%", 0, 100}};
    for (const Case& c : cases) {
        const std::optional<RecoveryRequest> request = parse_recovery_count(c.text);
        ASSERT_TRUE(request) << c.text;
        EXPECT_EQ(request->count, c.count) << c.text;
        EXPECT_EQ(request->percent, c.percent) << c.text;
        EXPECT_TRUE(request->wanted());
    }
    // Refused are zero in either form, values past 254 or 100%, signs, fractions, spaces,
    // suffixes, and a number too long for any integer type.
    for (const char* bad : {"", "0", "0%", "255", "101%", "-1", "+1", "1.5", "12.5%", "%", "10%%", "10 %", " 1", "2x",
                            "99999999999999999999", "1k"}) {
        EXPECT_EQ(parse_recovery_count(bad), std::nullopt) << bad;
    }
    EXPECT_FALSE(RecoveryRequest{}.wanted());
}

RecoveryRequest count(int32_t n)
{
    return RecoveryRequest{n, 0};
}

RecoveryRequest percent(int32_t p)
{
    return RecoveryRequest{0, p};
}

const std::string name = "IN.BIN";

// Every file of the set within the size, every byte in a payload, and no
// section more than the payload needs.
void expect_fits(const RecoveryLayout& layout, uint64_t total, uint64_t size, const std::string& label)
{
    const RecoveryPlan& plan = layout.plan;
    // Widened to 64 bits so that the products with the payload below cannot overflow on large
    // totals.
    const auto k = static_cast<uint64_t>(plan.data_sections);
    // Holds for an empty input too. A failed ASSERT here leaves only this function, and the
    // calling test goes on to its next case.
    ASSERT_GE(layout.payload, 1u) << label;
    EXPECT_GE(k * layout.payload, total) << label;
    // An empty input still gets one data section, so k - 1 is 0 and the strict comparison could
    // not hold.
    if (total > 0) {
        // One section fewer would not hold the input. For 20000 bytes in 33 sections this and the
        // check above confine the payload to 607 to 624 bytes: 33 * 607 = 20031 reaches the total,
        // while 32 * 625 = 20000 would already do without the last.
        EXPECT_LT((k - 1) * layout.payload, total) << label;
    }
    EXPECT_LE(plan.group_size + plan.per_group, 255) << label;
    // The plan must be what plan_groups gives for its own three figures, so no other field may
    // disagree with them.
    EXPECT_EQ(plan, plan_groups(plan.data_sections, plan.per_group, plan.group_size)) << label;
    uint64_t sum = 0;
    for (int32_t n = 1; n <= plan.data_sections; ++n) {
        const uint64_t payload = layout.payload_of(n);
        sum += payload;
        // Each section is measured with its own header, whose length depends on the digits of its
        // number.
        ASSERT_LE(section_header(name, static_cast<uint64_t>(n), k).size() + payload, size) << label << " data " << n;
    }
    EXPECT_EQ(sum, total) << label;
    for (int32_t r = 1; r <= plan.recovery_sections(); ++r) {
        const int32_t group = plan.group_of_recovery(r);
        // The shard is as long as the first data payload of its group, so a short last section
        // does not shorten it unless it comes first.
        EXPECT_EQ(layout.shard_length(group), layout.data_lengths(group).front()) << label;
        ASSERT_LE(layout.header_of(name, r).size() + layout.manifest_length(group) + layout.shard_length(group), size)
            << label << " recovery " << r;
    }
}

// The two expected figures are totals over all groups, not per group.
struct SizingCase {
    uint64_t total;
    uint64_t size;
    RecoveryRequest request;
    int32_t data_sections;
    int32_t recovery_sections;
};

TEST(RecoverySizing, EveryFileFitsTheSectionSize)
{
    // Recovery totals are groups times sections per group: 33 data sections in three groups of 11
    // with two each give 6, and 150 in groups of two with one each give 75. For 667 sections the
    // payload is 30 bytes, as 666 * 30 = 19980 falls short of 20000. In the 64 MiB case 16
    // payloads would need the whole of each file, so the header forces a 17th.
    const SizingCase cases[] = {
        // P = 20480 - (56 + 188), the recovery header and a manifest of 7
        // one-slice records: five sections.
        {100000, 20480, count(2), 5, 2},
        {0, 200, count(1), 1, 1},
        {20000, 20480, percent(40), 1, 1},
        {20000, 2000, percent(100), 16, 16},
        // Groups of 11 or 12 keep P over half of a section.
        {20000, 1000, count(2), 33, 6},
        // No group leaves P half a section: groups of one, the most room.
        {20000, 200, count(2), 667, 1334},
        {20000, 300, count(1), 150, 75},
        // Shards of 1024 slices: 1 GiB in 16 sections of 65 MiB.
        {uint64_t{1} << 30, 65 << 20, count(2), 16, 2},
        {uint64_t{1} << 30, 64 << 20, count(2), 17, 2},
        // Over 253 sections: two groups.
        {18600000, 65536, count(2), 299, 4},
    };
    for (const SizingCase& c : cases) {
        const std::string label = std::to_string(c.total) + " in " + std::to_string(c.size) + ", -r " +
                                  std::to_string(c.request.count) + "/" + std::to_string(c.request.percent) + "%";
        RecoveryLayout layout;
        ASSERT_EQ(size_recovery_set(c.total, c.size, name, c.request, layout), SizingResult::ok) << label;
        EXPECT_EQ(layout.plan.data_sections, c.data_sections) << label;
        EXPECT_EQ(layout.plan.recovery_sections(), c.recovery_sections) << label;
        expect_fits(layout, c.total, c.size, label);
    }
}

TEST(RecoverySizing, APercentageIsOfEachGroupRoundedUp)
{
    for (const int32_t p : {1, 10, 33, 50, 100}) {
        for (const uint64_t total : {1000u, 100000u, 2000000u}) {
            RecoveryLayout layout;
            ASSERT_EQ(size_recovery_set(total, 1000, name, percent(p), layout), SizingResult::ok);
            const RecoveryPlan& plan = layout.plan;
            // Adding 99 before dividing rounds up: a group of 12 at 33% gives (396 + 99) / 100 =
            // 4.
            EXPECT_EQ(plan.per_group, std::max<int64_t>(1, (int64_t{plan.group_size} * p + 99) / 100)) << p << "% " << total;
            // The percentage limits the group as well: at 100% it can have at most 127 data
            // sections, since 128 + 128 is over 255.
            EXPECT_LE(plan.group_size + plan.per_group, 255);
            expect_fits(layout, total, 1000, std::to_string(p) + "%");
        }
    }
}

TEST(RecoverySizing, KeepsHalfASectionForPayloadWhereAGroupCan)
{
    for (const uint64_t size : {600u, 1000u, 4096u, 65536u, 1u << 20}) {
        for (const int32_t n : {1, 2, 5, 40}) {
            RecoveryLayout layout;
            const uint64_t total = 50 * size;
            // Only layouts that were made are judged here; a refused combination is passed over.
            if (size_recovery_set(total, size, name, count(n), layout) != SizingResult::ok) continue;
            const auto k = static_cast<uint64_t>(layout.plan.data_sections);
            // The last section has the longest data header, its number having as many digits as
            // the count, so half of what it leaves is the lowest bound for any section.
            const uint64_t data_header = section_header(name, k, k).size();
            const std::string label = std::to_string(size) + " -r " + std::to_string(n);
            // A group of one can at these sizes but the smallest, unless
            // its N records fill half a section themselves.
            if (size >= 1000 && n <= 5) {
                EXPECT_GE(layout.payload, (size - data_header) / 2) << label;
            }
            expect_fits(layout, total, size, label);
        }
    }
}

TEST(RecoverySizing, SweepOfSmallSizes)
{
    // An odd step gives odd and even sizes alike, from 60 to 697.
    for (uint64_t size = 60; size < 700; size += 7) {
        for (const uint64_t total : {0u, 1u, 100u, 5000u}) {
            for (const int32_t n : {1, 3}) {
                RecoveryLayout layout;
                const SizingResult result = size_recovery_set(total, size, name, count(n), layout);
                const std::string label = std::to_string(total) + " in " + std::to_string(size) + " -r " + std::to_string(n);
                if (result == SizingResult::ok) {
                    expect_fits(layout, total, size, label);
                } else {
                    // Totals this small can be refused only for want of room, never for the number
                    // of sections.
                    EXPECT_EQ(result, SizingResult::too_small) << label;
                    // Nothing fits: a recovery header and the smallest
                    // manifest leave no byte of payload.
                    EXPECT_LT(size, 200u) << label;
                }
            }
        }
    }
}

TEST(RecoverySizing, RefusesSizesTooSmallAndSetsTooLarge)
{
    RecoveryLayout layout;
    EXPECT_EQ(size_recovery_set(20000, 150, name, count(3), layout), SizingResult::too_small);
    EXPECT_EQ(size_recovery_set(20000, 40, name, count(1), layout), SizingResult::too_small);
    // 2^40 bytes in files of 200 need over 5.4 billion sections even without headers, more than
    // the 32-bit section numbers can count.
    EXPECT_EQ(size_recovery_set(uint64_t{1} << 40, 200, name, count(1), layout), SizingResult::too_many);
}

// Aligned: data heads of one block and payloads of whole blocks, the
// recovery sections (never in the rebuilt file) within the size as
// they are.
TEST(RecoverySizing, AlignedPayloadsAreWholeBlocksAndEveryFileFits)
{
    const struct {
        uint64_t total;
        uint64_t size;
        RecoveryRequest request;
    } cases[] = {
        {100000, 20480, count(2)},        {0, 8192, count(1)},           {4096, 8192, count(1)},
        {4097, 8192, count(3)},           {20000, 12288, percent(100)},  {18600000, 65536, count(2)},
        {uint64_t{1} << 30, 65 << 20, count(2)},  {3 << 20, 1 << 20, percent(10)},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.total) + " in " + std::to_string(c.size);
        RecoveryLayout layout;
        ASSERT_EQ(size_recovery_set(c.total, c.size, name, c.request, layout, true), SizingResult::ok) << label;
        EXPECT_EQ(layout.payload % alignment_block, 0u) << label;
        const RecoveryPlan& plan = layout.plan;
        const auto k = static_cast<uint64_t>(plan.data_sections);
        uint64_t sum = 0;
        for (int32_t n = 1; n <= plan.data_sections; ++n) {
            const uint64_t payload = layout.payload_of(n);
            sum += payload;
            // Only the last data section may be short; the others must be full for the payloads to
            // stay whole blocks.
            if (n < plan.data_sections) {
                EXPECT_EQ(payload, layout.payload) << label << " data " << n;
            }
            // The fill after the header is part of the file, so it is counted against the size.
            EXPECT_LE(header_and_fill(name, static_cast<uint64_t>(n), k, true).size() + payload, c.size) << label;
        }
        EXPECT_EQ(sum, c.total) << label;
        EXPECT_GE(k * layout.payload, c.total) << label;
        if (c.total > 0) {
            EXPECT_LT((k - 1) * layout.payload, c.total) << label;
        }
        for (int32_t r = 1; r <= plan.recovery_sections(); ++r) {
            const int32_t group = plan.group_of_recovery(r);
            EXPECT_LE(layout.header_of(name, r).size() + layout.manifest_length(group) + layout.shard_length(group), c.size)
                << label << " recovery " << r;
        }
        // As unaligned, a payload of at least half of what a section can hold.
        EXPECT_GE(layout.payload, (c.size - alignment_block) / alignment_block * alignment_block / 2) << label;
    }
    RecoveryLayout layout;
    // One byte under the 8192 that the cases above lay out, so the head's block and a block of
    // payload no longer fit together.
    EXPECT_EQ(size_recovery_set(4096, 8191, name, count(1), layout, true), SizingResult::too_small);
}

}  // namespace
