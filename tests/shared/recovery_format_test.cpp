/*
 * Checks the file names, the group plan, the manifest and the header line of recovery sections.
 * Plans from plan_groups go into sample manifests, which encode_manifest turns into bytes and
 * decode_manifest must give back unchanged; header lines make the same trip through
 * recovery_header and read_recovery_header. Other tests start from valid bytes, then cut them,
 * flip single bits or alter a field, and expect a refusal. Where the manifest decoder accepts a
 * flipped bit, both the decoded value and the CRC of the bytes must differ. The sample functions
 * build a new value on each call, so a test may change what it gets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared/checksum.h"
#include "shared/recovery_format.h"

namespace {

TEST(RecoveryNames, TwoDigitsThenAsManyAsTheNumberHas)
{
    struct Case {
        int32_t number;
        const char* extension;
    };
    const Case cases[] = {{1, ".R01"}, {9, ".R09"}, {10, ".R10"}, {99, ".R99"}, {100, ".R100"},
                          {4321, ".R4321"}, {2147483647, ".R2147483647"}};
    // Each row runs both ways: from the number to the extension, and from the extension back to
    // the number.
    for (const Case& c : cases) {
        EXPECT_EQ(recovery_extension(c.number), c.extension);
        EXPECT_EQ(recovery_file_name("dir/A", c.number), std::string("dir/A") + c.extension);
        EXPECT_EQ(recovery_number_of(c.extension), c.number) << c.extension;
    }
    // Only the form the splitter writes names a recovery section.
    for (const char* other : {".001", ".R", ".R0", ".R00", ".R1", ".R001", ".R010", ".R0100", ".r01", "R01",
                              ".R01x", ".R-1", ".R+1", ".R 1", ".R2147483648", ".R99999999999", ""}) {
        // 0 can mean "no recovery section" because the numbers start at 1. An extension must be
        // exactly what the writer gives: .R010 is refused although it reads as 10, since 10 is
        // written .R10. .R2147483648 is one past the largest int32_t.
        EXPECT_EQ(recovery_number_of(other), 0) << other;
    }
}

// The first three fields are the arguments of plan_groups, the last three what the plan must then
// report.
struct PlanCase {
    int32_t data;
    int32_t per_group;
    int32_t largest;
    int32_t group_size;
    int32_t groups;
    int32_t last_group_data;
};

TEST(RecoveryPlan, GroupsAsEvenAsTheLimitsAllow)
{
    // The expected values follow from two divisions, both rounded up. A group holds at most the
    // smaller of largest and 255 - per_group data sections; the data divided by that limit gives
    // the groups, and the data divided by the groups gives group_size. For 507, 2, 255 the limit
    // is 253, so there are 3 groups of 507 / 3 = 169. For 10, 2, 4 there are 3 groups, 10 / 3
    // rounds up to 4, and the last is left with 2.
    const PlanCase cases[] = {
        {1, 1, 255, 1, 1, 1},
        {16, 2, 255, 16, 1, 16},
        {253, 2, 255, 253, 1, 253},
        // One more than a group of 255 - 2 holds: two groups of 127.
        {254, 2, 255, 127, 2, 127},
        {255, 2, 255, 128, 2, 127},
        {507, 2, 255, 169, 3, 169},
        {10, 254, 255, 1, 10, 1},
        {10, 2, 4, 4, 3, 2},
        {10, 2, 3, 3, 4, 1},
        {10, 2, 1, 1, 10, 1},
        // A largest group below 1 is 1.
        {5, 2, 0, 1, 5, 1},
        {100000, 3, 255, 252, 397, 100000 - 396 * 252},
        // All but the last equal: one more group than 254 each would need.
        {2147483647, 1, 255, 254, 8454661, 7},
    };
    for (const PlanCase& c : cases) {
        const RecoveryPlan plan = plan_groups(c.data, c.per_group, c.largest);
        const std::string label = std::to_string(c.data) + " / " + std::to_string(c.per_group) + " / " +
                                  std::to_string(c.largest);
        EXPECT_EQ(plan.data_sections, c.data) << label;
        EXPECT_EQ(plan.per_group, c.per_group) << label;
        EXPECT_EQ(plan.group_size, c.group_size) << label;
        EXPECT_EQ(plan.groups(), c.groups) << label;
        EXPECT_EQ(plan.recovery_sections(), c.groups * c.per_group) << label;
        // Groups are counted from 0, so the last is groups - 1. It takes what the full groups
        // before it leave.
        EXPECT_EQ(plan.data_count_of(c.groups - 1), c.last_group_data) << label;
        // The data and recovery shards of a group share the limit of 255. With 254 recovery shards
        // there is room for one data shard, as 1 + 254 = 255.
        EXPECT_LE(plan.group_size + plan.per_group, std::max(255, 1 + c.per_group)) << label;
    }
}

TEST(RecoveryPlan, NumbersEverySectionIntoItsGroup)
{
    const RecoveryPlan plan = plan_groups(10, 3, 4);  // groups of 4, 4 and 2
    ASSERT_EQ(plan.groups(), 3);
    const int32_t data_groups[] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2};
    // Sections are numbered from 1 but groups from 0, hence the n - 1 here and the (r - 1) / 3
    // below: recovery section 4 gives 3 / 3, the first of group 1.
    for (int32_t n = 1; n <= 10; ++n) EXPECT_EQ(plan.group_of_data(n), data_groups[n - 1]) << n;
    for (int32_t r = 1; r <= 9; ++r) EXPECT_EQ(plan.group_of_recovery(r), (r - 1) / 3) << r;
    for (int32_t g = 0; g < 3; ++g) {
        // With these strides group 2 begins at data section 9 and recovery section 7.
        EXPECT_EQ(plan.first_data_of(g), 1 + 4 * g);
        EXPECT_EQ(plan.first_recovery_of(g), 1 + 3 * g);
        EXPECT_EQ(plan.data_count_of(g), g < 2 ? 4 : 2);
    }
    EXPECT_EQ(RecoveryPlan{}.groups(), 0);
}

// Makes a record whose number of slices fits its length but whose check values are invented, since
// no shard bytes exist here. They only have to differ, so that swapped records or slices show up:
// record_of(130 << 10, 1) has the slices 1, 1001 and 2001. The product for crc wraps modulo 2^32,
// which is defined for uint32_t.
ShardRecord record_of(uint64_t length, uint32_t seed)
{
    ShardRecord record;
    record.length = length;
    record.crc = seed * 2654435761u;
    for (size_t k = 0; k < slice_count(length); ++k) record.slices.push_back(seed + 1000 * static_cast<uint32_t>(k));
    return record;
}

// Group 1 of three: 130 KiB shards, so every full record has three slices.
Manifest sample_manifest()
{
    Manifest manifest;
    // Five full shards and a sixth of 7 bytes, which agrees with the six data sections of the plan
    // below.
    manifest.file_length = 5 * (130 << 10) + 7;
    manifest.file_crc = 0xdeadbeef;
    manifest.shard_length = 130 << 10;
    manifest.plan = plan_groups(6, 2, 2);
    // Counted from 0, so this is the last of the plan's three groups. It holds data sections 5 and
    // 6, the second of them being the 7-byte end of the file.
    manifest.group = 2;
    manifest.data = {record_of(130 << 10, 1), record_of(7, 2)};
    // Recovery shards have the full shard length even in a group with a short data shard. The
    // decoder refuses any other length.
    manifest.recovery = {record_of(130 << 10, 3), record_of(130 << 10, 4)};
    return manifest;
}

bool decodes(const std::string& bytes, Manifest& manifest)
{
    return decode_manifest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), manifest);
}

TEST(Manifest, RoundTripsAndHasTheSizeItsLengthsGive)
{
    const Manifest manifest = sample_manifest();
    const std::string bytes = encode_manifest(manifest);
    EXPECT_EQ(bytes.size(), manifest_size({130 << 10, 7}, 2, 130 << 10));
    // Fixed part 48, records 16 each and 4 per slice: 3 + 1 + 3 + 3 slices.
    EXPECT_EQ(bytes.size(), 48u + 4 * 16 + 4 * 10);
    EXPECT_EQ(bytes.substr(0, 4), "KRM1");
    // 5 * 133120 + 7 = 665607 = 0x0a2807, lowest byte first. The explicit 8 keeps the zero bytes,
    // at which a plain literal would end.
    EXPECT_EQ(bytes.substr(4, 8), std::string("\x07\x28\x0a\x00\x00\x00\x00\x00", 8));  // little-endian length
    Manifest decoded;
    ASSERT_TRUE(decodes(bytes, decoded));
    EXPECT_EQ(decoded, manifest);
    // An empty file's one section: shards of no bytes, no slices.
    Manifest empty;
    empty.plan = plan_groups(1, 1);
    empty.data = {ShardRecord{}};
    empty.recovery = {ShardRecord{}};
    // decoded still holds the manifest from above, so the comparison also needs the decoder to
    // replace the old records, not add to them.
    ASSERT_TRUE(decodes(encode_manifest(empty), decoded));
    EXPECT_EQ(decoded, empty);
}

// A writer with one record at a time writes the same bytes.
TEST(Manifest, IsItsPiecesJoined)
{
    const Manifest manifest = sample_manifest();
    // The 44 bytes of the head and the 4 bytes of the recovery count make up the fixed 48. The
    // count stands between the data records and the recovery records, so the order of these steps
    // is part of the format.
    std::string pieces = encode_manifest_head(manifest, 2);
    EXPECT_EQ(pieces.size(), 44u);
    for (const ShardRecord& record : manifest.data) pieces += encode_shard_record(record);
    pieces += encode_record_count(2);
    for (const ShardRecord& record : manifest.recovery) pieces += encode_shard_record(record);
    EXPECT_EQ(pieces, encode_manifest(manifest));
    EXPECT_EQ(encode_shard_record(record_of(7, 2)).size(), 16u + 4);
    EXPECT_EQ(encode_record_count(0x01020304), std::string("\x04\x03\x02\x01"));
}

TEST(Manifest, EveryTruncationAndAnythingAfterIsRejected)
{
    const std::string bytes = encode_manifest(sample_manifest());
    Manifest decoded;
    // Takes each proper prefix, from no bytes at all up to all but the last byte.
    for (size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_FALSE(decodes(bytes.substr(0, length), decoded)) << length;
    }
    // A single byte too many is refused even when it is zero: the decoder has to use up exactly
    // what it is given.
    EXPECT_FALSE(decodes(bytes + '\0', decoded));
}

// The header's <mcrc> is the manifest's CRC: a flip is caught by the
// decoding, or by that CRC.
TEST(Manifest, EveryFlippedBitIsRejectedOrChangesWhatTheCrcGuards)
{
    const Manifest manifest = sample_manifest();
    const std::string bytes = encode_manifest(manifest);
    const uint32_t crc = crc32_update(0, bytes.data(), bytes.size());
    // Counts the flips that still decode. Without it the two checks at the end of the loop might
    // never run and the test would pass all the same.
    int decoded_anyway = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = bytes;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            Manifest decoded;
            if (!decodes(flipped, decoded)) continue;
            ++decoded_anyway;
            // A flip that decodes must show in the result, so no bit of the encoding goes unread.
            // The CRC below differs for certain, because CRC-32 detects any single flipped bit.
            EXPECT_NE(decoded, manifest) << at << " bit " << bit;
            EXPECT_NE(crc32_update(0, flipped.data(), flipped.size()), crc) << at << " bit " << bit;
        }
    }
    // The check values and the file length carry no structure of their own.
    EXPECT_GT(decoded_anyway, 0);
}

TEST(Manifest, CountsThatDoNotMatchThePlanOrTheLengthsAreRejected)
{
    Manifest decoded;
    // Alters a fresh sample and encodes it as it then stands. The refusal is therefore expected
    // from the decoder, not from encode_manifest.
    const auto rejected = [&](const char* what, auto change) {
        Manifest manifest = sample_manifest();
        change(manifest);
        EXPECT_FALSE(decodes(encode_manifest(manifest), decoded)) << what;
    };
    rejected("a data record too many", [](Manifest& m) { m.data.push_back(record_of(7, 9)); });
    rejected("a data record too few", [](Manifest& m) { m.data.pop_back(); });
    rejected("a recovery record too few", [](Manifest& m) { m.recovery.pop_back(); });
    // record_of gives this record the slices that fit its length, so it is the length itself, one
    // byte over, that is wrong.
    rejected("a data shard over the shard length", [](Manifest& m) { m.data[1] = record_of((130 << 10) + 1, 2); });
    rejected("a recovery shard under the shard length", [](Manifest& m) { m.recovery[0] = record_of(7, 3); });
    // Here the length stays right and only the number of slices disagrees with it: 7 bytes have
    // one slice, not two.
    rejected("a slice too many", [](Manifest& m) { m.data[1].slices.push_back(0); });
    rejected("a slice too few", [](Manifest& m) { m.data[0].slices.pop_back(); });
    // The plan has the groups 0 to 2, so 3 is the first number past them.
    rejected("a group past the last", [](Manifest& m) { m.group = 3; });
    rejected("a negative group", [](Manifest& m) { m.group = -1; });
    rejected("no group size", [](Manifest& m) { m.plan.group_size = 0; });
    rejected("no recovery sections", [](Manifest& m) { m.plan.per_group = 0; });
    // 254 data and 2 recovery shards would make 256.
    rejected("groups over 255 shards", [](Manifest& m) { m.plan.group_size = 254; });
    // A count far past the bytes there are is refused before anything is
    // made of it.
    std::string bytes = encode_manifest(sample_manifest());
    // The four bytes straight after the 44-byte head become 0x7fffffff, written lowest byte first.
    bytes[44] = '\xff';
    bytes[45] = '\xff';
    bytes[46] = '\xff';
    bytes[47] = '\x7f';
    EXPECT_FALSE(decodes(bytes, decoded));
}

// Leaves offset unset. recovery_header works it out from the length of the line and
// manifest_length, so a test that compares the offset has to supply the expected value itself.
RecoveryHeader sample_header()
{
    RecoveryHeader header;
    header.name = "GAME.EXE";
    header.number = 2;
    header.total = 3;
    header.manifest_length = 155;
    header.own = 0x0123abcd;
    header.manifest_crc = 0xfedc9876;
    return header;
}

TEST(RecoveryHeaderLine, CarriesItsFieldsAndChecksItself)
{
    const std::string line = recovery_header(sample_header());
    const std::string before_check = "KROVET-R;GAME.EXE;2;3;213;155;0123abcd;fedc9876";
    // The check value covers the line up to, but not including, the ';' in front of it. The line
    // is 58 bytes long, which with the 155 of the manifest gives the 213 stated in it.
    EXPECT_EQ(line, before_check + ";" + [&] {
        // Room for eight hex digits and the NUL that snprintf adds.
        char text[9];
        (void)std::snprintf(text, sizeof text, "%08x", crc32_update(0, before_check.data(), before_check.size()));
        return std::string(text);
    }() + "\r\n");
    EXPECT_EQ(line.size() + 155, 213u);
    RecoveryHeader read;
    ASSERT_TRUE(read_recovery_header(line.data(), line.size(), read));
    RecoveryHeader expected = sample_header();
    expected.offset = 213;
    EXPECT_EQ(read.name, expected.name);
    EXPECT_EQ(read.number, expected.number);
    EXPECT_EQ(read.total, expected.total);
    EXPECT_EQ(read.offset, expected.offset);
    EXPECT_EQ(read.manifest_length, expected.manifest_length);
    EXPECT_EQ(read.own, expected.own);
    EXPECT_EQ(read.manifest_crc, expected.manifest_crc);
    // What follows the line (the manifest) is not the line's.
    const std::string section = line + "KRM1\n;;;";
    ASSERT_TRUE(read_recovery_header(section.data(), section.size(), read));
    EXPECT_EQ(read.offset, 213);
}

TEST(RecoveryHeaderLine, SettlesTheOffsetsDigits)
{
    // Offsets just below and above a power of ten: the offset's own digit
    // moves the shard.
    for (uint64_t manifest = 0; manifest < 2000; ++manifest) {
        RecoveryHeader header = sample_header();
        header.manifest_length = manifest;
        // The offset counts its own digits. With a manifest of 43 bytes the line has 56 and the
        // offset is 99. With 44, a two-digit offset would come to 100, which needs a third digit,
        // so the line grows to 57 bytes and the offset is 101.
        const std::string line = recovery_header(header);
        RecoveryHeader read;
        ASSERT_TRUE(read_recovery_header(line.data(), line.size(), read)) << manifest;
        ASSERT_EQ(read.offset, static_cast<int64_t>(line.size() + manifest)) << manifest;
    }
}

TEST(RecoveryHeaderLine, EverySingleBitFlipIsRejected)
{
    const std::string line = recovery_header(sample_header());
    for (size_t at = 0; at < line.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = line;
            // Bit 5 turns a hex letter such as 'a' into 'A', which has the same value. Inside the
            // check field itself only the rule on lower case can refuse that flip.
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            RecoveryHeader read;
            EXPECT_FALSE(read_recovery_header(flipped.data(), flipped.size(), read)) << at << " bit " << bit;
        }
    }
}

// Lines made whole again (their check value recomputed), so that only the
// rule named is broken.
std::string with_check(const std::string& before_check, const char* line_end = "\r\n")
{
    char text[9];
    (void)std::snprintf(text, sizeof text, "%08x", crc32_update(0, before_check.data(), before_check.size()));
    return before_check + ";" + text + line_end;
}

TEST(RecoveryHeaderLine, RefusesWhatTheWriterNeverWrites)
{
    RecoveryHeader read;
    const auto accepted = [&](const std::string& line) { return read_recovery_header(line.data(), line.size(), read); };
    // The valid base of the cases below: 42 bytes before the check value, 11 for ';', eight digits
    // and CR LF, and 10 of manifest make 63. With LF alone it is 62. Lines that add or drop
    // characters adjust their offset, as the one with number 01 does with 64, so that a wrong
    // offset is not what gets them refused.
    EXPECT_TRUE(accepted(with_check("KROVET-R;A.BIN;1;1;63;10;00000000;00000000")));
    EXPECT_TRUE(accepted(with_check("KROVET-R;A.BIN;1;1;62;10;00000000;00000000", "\n")));
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;1;62;10;00000000;00000000")));   // offset one short
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;1;63;10;00000000;00000000", "")));  // no line end
    EXPECT_FALSE(accepted(with_check("KROVET;A.BIN;1;1;61;10;00000000;00000000")));
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;0;1;63;10;00000000;00000000")));   // number 0
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;2;1;63;10;00000000;00000000")));   // past the total
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;01;1;64;10;00000000;00000000")));  // leading zero
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;+1;1;64;10;00000000;00000000")));
    EXPECT_FALSE(accepted(with_check("KROVET-R;A BIN;1;1;63;10;00000000;00000000")));   // whitespace
    EXPECT_FALSE(accepted(with_check("KROVET-R;;1;1;58;10;00000000;00000000")));        // no name
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;1;63;10;00000000;0000000A")));   // upper case
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;1;65;10;00000000;00000000;x")));  // ten fields
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;61;10;00000000;00000000")));     // eight
    // The total is one past the largest int32_t. Its nine further digits move the offset from 63
    // to 72.
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;2147483648;72;10;00000000;00000000")));
    // A number past what its field holds.
    EXPECT_FALSE(accepted(with_check("KROVET-R;A.BIN;1;1;99999999999999999999;10;00000000;00000000")));
    std::string with_nul = with_check("KROVET-R;A.BIN;1;1;63;10;00000000;00000000");
    // Overwrites the '.' of the name after the check value was computed. The string keeps its
    // size, so the reader is given the whole line and not just the part before the NUL.
    with_nul[10] = '\0';
    EXPECT_FALSE(accepted(with_nul));
}

}  // namespace
