/*
 * Names recovery sections, divides data sections into groups, and turns the manifest and the
 * header line into bytes and back. The order is fixed by what the header carries: a plan fills the
 * manifest, the encoded manifest gives a length and a CRC, and these go into the header, whose
 * offset counts both. Reading runs the other way, the header telling how many manifest bytes
 * follow it. Both readers fill a local object and hand it over only when every test has passed, so
 * a failed read leaves the caller's object as it was. Nothing is shared between calls.
 */
#include "shared/recovery_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "shared/checksum.h"
#include "shared/section.h"

std::string recovery_extension(int32_t number)
{
    char text[16];
    // At least two digits: 7 gives ".R07" and 100 gives ".R100". The longest int32_t takes 11
    // characters, so the text with its prefix and NUL needs 14 bytes at most.
    if (std::snprintf(text, sizeof text, ".R%02d", static_cast<int>(number)) < 0) text[0] = '\0';
    return text;
}

std::string recovery_file_name(const std::string& base, int32_t number)
{
    return base + recovery_extension(number);
}

int32_t recovery_number_of(const char* extension)
{
    // An empty string stops at the first test, before its second byte would be read.
    if (extension[0] != '.' || extension[1] != 'R') return 0;
    int64_t number = 0;
    const char* p = extension + 2;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        // Tested after each digit, so the 64-bit sum stays far from overflow however many digits
        // follow.
        if (number > INT32_MAX) return 0;
    }
    if (*p != '\0' || number < 1) return 0;
    // Only the form recovery_extension writes: ".R7" and ".R007" are none.
    const auto value = static_cast<int32_t>(number);
    return recovery_extension(value) == extension ? value : 0;
}

// Rounds up: 10 data sections in groups of 4 make 13 / 4 = 3 groups. The sum is taken in 64 bits
// because it can pass INT32_MAX. An empty plan has no groups, and so no recovery sections.
int32_t RecoveryPlan::groups() const
{
    if (data_sections <= 0 || group_size <= 0) return 0;
    return static_cast<int32_t>((int64_t{data_sections} + group_size - 1) / group_size);
}

// Data numbers start at 1: in groups of 4, sections 1 to 4 give group 0 and section 5 gives group
// 1. The plan must not be empty, since group_size is the divisor.
int32_t RecoveryPlan::group_of_data(int32_t data_number) const
{
    return (data_number - 1) / group_size;
}

int32_t RecoveryPlan::group_of_recovery(int32_t recovery_number) const
{
    return (recovery_number - 1) / per_group;
}

int32_t RecoveryPlan::first_data_of(int32_t group) const
{
    return group * group_size + 1;
}

// The last group takes what remains: of 10 sections in groups of 4, group 2 has min(4, 10 - 8) =
// 2. Holds only for a group below groups().
int32_t RecoveryPlan::data_count_of(int32_t group) const
{
    return std::min(group_size, data_sections - group * group_size);
}

int32_t RecoveryPlan::first_recovery_of(int32_t group) const
{
    return group * per_group + 1;
}

// Finds the fewest groups that respect the limit, then shares the sections among them. For 256
// data sections and 3 per group the limit is 252, which takes 2 groups, and these get 128 sections
// each instead of 252 and 4.
RecoveryPlan plan_groups(int32_t data_sections, int32_t per_group, int32_t largest_group)
{
    RecoveryPlan plan;
    plan.data_sections = data_sections;
    plan.per_group = per_group;
    // group_size stays 0 here, which groups() answers with 0.
    if (data_sections <= 0) return plan;
    // At least 1, as the next line divides by it.
    const int32_t limit = std::max(1, std::min(255 - per_group, largest_group));
    const int64_t groups = (int64_t{data_sections} + limit - 1) / limit;
    // Rounded up, so that this number of groups holds every section; the result cannot exceed the
    // limit.
    plan.group_size = static_cast<int32_t>((data_sections + groups - 1) / groups);
    return plan;
}

// 65536 bytes make one slice, 65537 make two, and an empty payload has none.
size_t slice_count(uint64_t length)
{
    return static_cast<size_t>((length + recovery_slice_size - 1) / recovery_slice_size);
}

// ---- the manifest ----

namespace {

constexpr std::string_view manifest_magic = "KRM1";
// Magic, file length and CRC, shard length, the plan's three numbers and
// the group, and the two counts.
constexpr size_t manifest_fixed_size = 4 + 8 + 4 + 8 + 4 * 4 + 4 + 4;
// A record's length, CRC and slice count, before its slice CRCs.
constexpr size_t record_fixed_size = 8 + 4 + 4;

// Lowest byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, uint32_t value)
{
    for (int k = 0; k < 4; ++k) out += static_cast<char>(value >> (8 * k) & 0xff);
}

void put_u64(std::string& out, uint64_t value)
{
    for (int k = 0; k < 8; ++k) out += static_cast<char>(value >> (8 * k) & 0xff);
}

// Reads little-endian numbers, never past its end: every read after the
// first that did not fit fails too.
class ByteReader {
public:
    ByteReader(const unsigned char* bytes, size_t length) : bytes_(bytes), left_(length) {}

    size_t left() const { return left_; }
    bool take(std::string_view expected)
    {
        // The size is compared first, so that memcmp stays inside the bytes there are.
        if (left_ < expected.size() || std::memcmp(bytes_, expected.data(), expected.size()) != 0) return false;
        skip(expected.size());
        return true;
    }
    bool u32(uint32_t& value)
    {
        uint64_t wide = 0;
        if (!little_endian(4, wide)) return false;
        value = static_cast<uint32_t>(wide);
        return true;
    }
    // Takes the same 32 bits as signed, so a negative number can come out; the plan is therefore
    // tested before anything is computed from it.
    bool i32(int32_t& value)
    {
        uint32_t bits = 0;
        if (!u32(bits)) return false;
        value = static_cast<int32_t>(bits);
        return true;
    }
    bool u64(uint64_t& value) { return little_endian(8, value); }

private:
    bool little_endian(size_t size, uint64_t& value)
    {
        // A number that does not fit moves nothing and leaves the caller's value alone. Callers
        // give up at the first false.
        if (left_ < size) return false;
        value = 0;
        // Each byte is widened before the shift: as a plain int it could not be shifted by 32 bits
        // or more.
        for (size_t k = 0; k < size; ++k) value |= uint64_t{bytes_[k]} << (8 * k);
        skip(size);
        return true;
    }
    void skip(size_t size)
    {
        bytes_ += size;
        left_ -= size;
    }

    const unsigned char* bytes_;
    size_t left_;
};

bool read_records(ByteReader& reader, std::vector<ShardRecord>& records)
{
    uint32_t count = 0;
    // The count comes from the bytes themselves, so it is held against what is left before memory
    // is taken for it. A record needs at least 16 bytes, so 160 bytes left allow 10 records.
    // Dividing, rather than multiplying the count, cannot overflow.
    if (!reader.u32(count) || count > reader.left() / record_fixed_size) return false;
    records.assign(count, ShardRecord{});
    for (ShardRecord& record : records) {
        uint32_t slices = 0;
        if (!reader.u64(record.length) || !reader.u32(record.crc) || !reader.u32(slices)) return false;
        // The slice count must be the one the length implies, and its CRCs, 4 bytes each, must be
        // there before the vector grows.
        if (slices != slice_count(record.length) || slices > reader.left() / 4) return false;
        record.slices.resize(slices);
        for (uint32_t& slice : record.slices) {
            if (!reader.u32(slice)) return false;
        }
    }
    return true;
}

// A plan krovet could have made, and a group in it.
bool is_possible_plan(const RecoveryPlan& plan, int32_t group)
{
    // 254 recovery sections leave room for one data section within the 255 of a group. The last
    // test keeps every recovery number in an int32_t, which first_recovery_of() and
    // recovery_sections() rely on when they multiply in 32 bits.
    return plan.data_sections >= 1 && plan.per_group >= 1 && plan.per_group <= 254 && plan.group_size >= 1 &&
           plan.group_size <= 255 - plan.per_group && plan.group_size <= plan.data_sections && group >= 0 &&
           group < plan.groups() && int64_t{plan.groups()} * plan.per_group <= INT32_MAX;
}

}  // namespace

// Writes 44 bytes in the order decode_manifest reads them. The count is passed in, not taken from
// manifest.data, so that the records may still be to come.
std::string encode_manifest_head(const Manifest& manifest, uint32_t data_count)
{
    std::string out(manifest_magic);
    put_u64(out, manifest.file_length);
    put_u32(out, manifest.file_crc);
    put_u64(out, manifest.shard_length);
    for (const int32_t value :
         {manifest.plan.data_sections, manifest.plan.per_group, manifest.plan.group_size, manifest.group}) {
        put_u32(out, static_cast<uint32_t>(value));
    }
    put_u32(out, data_count);
    return out;
}

// 16 bytes and 4 for each slice: a payload of 100000 bytes has two slices and takes 24.
std::string encode_shard_record(const ShardRecord& record)
{
    std::string out;
    out.reserve(record_fixed_size + 4 * record.slices.size());
    put_u64(out, record.length);
    put_u32(out, record.crc);
    put_u32(out, static_cast<uint32_t>(record.slices.size()));
    for (const uint32_t slice : record.slices) put_u32(out, slice);
    return out;
}

std::string encode_record_count(uint32_t count)
{
    std::string out;
    put_u32(out, count);
    return out;
}

std::string encode_manifest(const Manifest& manifest)
{
    std::string out = encode_manifest_head(manifest, static_cast<uint32_t>(manifest.data.size()));
    for (const ShardRecord& record : manifest.data) out += encode_shard_record(record);
    out += encode_record_count(static_cast<uint32_t>(manifest.recovery.size()));
    for (const ShardRecord& record : manifest.recovery) out += encode_shard_record(record);
    return out;
}

// Works from the outside in: fixed fields, plan, records, then whether the records suit the plan.
bool decode_manifest(const unsigned char* bytes, size_t length, Manifest& manifest)
{
    ByteReader reader(bytes, length);
    Manifest read;
    if (!reader.take(manifest_magic) || !reader.u64(read.file_length) || !reader.u32(read.file_crc) ||
        !reader.u64(read.shard_length) || !reader.i32(read.plan.data_sections) || !reader.i32(read.plan.per_group) ||
        !reader.i32(read.plan.group_size) || !reader.i32(read.group)) {
        return false;
    }
    // Before data_count_of() below, whose arithmetic needs a group that exists in the plan.
    if (!is_possible_plan(read.plan, read.group)) return false;
    // Bytes left over after the last record make the manifest malformed too.
    if (!read_records(reader, read.data) || !read_records(reader, read.recovery) || reader.left() != 0) return false;
    if (read.data.size() != static_cast<size_t>(read.plan.data_count_of(read.group)) ||
        read.recovery.size() != static_cast<size_t>(read.plan.per_group)) {
        return false;
    }
    // A data record holds the payload's length before padding, so it may be shorter than the
    // shard; a recovery shard fills the whole length.
    const bool lengths_fit =
        std::all_of(read.data.begin(), read.data.end(), [&](const ShardRecord& r) { return r.length <= read.shard_length; }) &&
        std::all_of(read.recovery.begin(), read.recovery.end(),
                    [&](const ShardRecord& r) { return r.length == read.shard_length; });
    if (!lengths_fit) return false;
    manifest = std::move(read);
    return true;
}

// Needs lengths alone, no CRCs, so the size can be known before any payload is summed. Data of
// 100000 and 60000 bytes with one recovery shard of 100000 give 48 + 24 + 20 + 24 = 116.
size_t manifest_size(const std::vector<uint64_t>& data_lengths, int32_t recovery_count, uint64_t shard_length)
{
    size_t size = manifest_fixed_size;
    for (const uint64_t length : data_lengths) size += record_fixed_size + 4 * slice_count(length);
    return size + static_cast<size_t>(recovery_count) * (record_fixed_size + 4 * slice_count(shard_length));
}

// ---- the header line ----

namespace {

constexpr std::string_view header_tag = "KROVET-R";
constexpr size_t hex_digits = 8;
// The tag counts as a field.
constexpr size_t header_fields = 9;

// Decimal digits as the writer writes them: no sign, no leading zero, at
// most `largest`.
bool read_decimal(std::string_view field, uint64_t largest, uint64_t& value)
{
    // UINT64_MAX has 20 digits. A single "0" passes.
    if (field.empty() || field.size() > 20 || (field.size() > 1 && field[0] == '0')) return false;
    value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Asks before multiplying whether the next value would pass the limit, so nothing wraps.
        // With a limit of 255, 25 followed by 5 passes as 25 <= 250 / 10, while 25 followed by 6
        // fails against 249 / 10 = 24.
        if (value > (largest - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

std::string recovery_header(const RecoveryHeader& header)
{
    std::string fields(header_tag);
    for (const std::string& field : {header.name, std::to_string(header.number), std::to_string(header.total)}) {
        fields += ';';
        fields += field;
    }
    fields += ';';
    std::string rest;
    for (const std::string& field : {std::to_string(header.manifest_length), check_value_text(header.own), check_value_text(header.manifest_crc)}) {
        rest += ';';
        rest += field;
    }
    constexpr size_t header_check_length = 1 + hex_digits + 2;  // ";<header>" CR LF
    // The offset counts its own digits: settle how many it has.
    for (size_t digits = 1;; ++digits) {
        // With 998 bytes besides the offset, one digit gives 999, two give 1000 and three give
        // 1001, none of the length assumed; four give 1002, which fits.
        const uint64_t offset = fields.size() + digits + rest.size() + header_check_length + header.manifest_length;
        const std::string text = std::to_string(offset);
        if (text.size() != digits) continue;
        std::string line = fields;
        line += text;
        line += rest;
        // Taken once the offset is settled, as the check covers it too.
        const std::string check = check_value_text(crc32_update(0, line.data(), line.size()));
        line += ';';
        line += check;
        line += "\r\n";
        return line;
    }
}

bool read_recovery_header(const char* bytes, size_t length, RecoveryHeader& header)
{
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', length));
    // Without a line feed in the bytes given, the line is not whole.
    if (line_end == nullptr) return false;
    const size_t line_length = static_cast<size_t>(line_end - bytes) + 1;
    std::string_view content(bytes, line_length - 1);
    // Only one CR is dropped; a second one counts as a space below and fails the line.
    if (content.ends_with('\r')) content.remove_suffix(1);
    const bool clean = std::none_of(content.begin(), content.end(), [](char c) {
        return c == '\0' || c == ' ' || (c >= 9 && c <= 13);
    });
    if (!clean) return false;
    const std::vector<std::string_view> fields = every_field(content);
    if (fields.size() != header_fields || fields[0] != header_tag || fields[1].empty()) return false;
    RecoveryHeader read;
    read.name = std::string(fields[1]);
    uint64_t number = 0;
    uint64_t total = 0;
    uint64_t offset = 0;
    uint32_t check = 0;
    if (!read_decimal(fields[2], INT32_MAX, number) || !read_decimal(fields[3], INT32_MAX, total) ||
        !read_decimal(fields[4], INT64_MAX, offset) || !read_decimal(fields[5], UINT64_MAX, read.manifest_length) ||
        !read_check_value_field(fields[6], read.own) || !read_check_value_field(fields[7], read.manifest_crc) || !read_check_value_field(fields[8], check)) {
        return false;
    }
    // The manifest's length is bounded first, so the sum below cannot overflow. The offset is
    // compared with the line's length as found, line end included, so a line that has lost its CR
    // no longer matches.
    if (number < 1 || total < number || read.manifest_length > INT64_MAX - line_length ||
        offset != line_length + read.manifest_length) {
        return false;
    }
    // The last field is known to be 8 hex digits by now, so this cuts it off together with its
    // ';'.
    const std::string_view checked = content.substr(0, content.size() - hex_digits - 1);
    if (crc32_update(0, checked.data(), checked.size()) != check) return false;
    read.number = static_cast<int32_t>(number);
    read.total = static_cast<int32_t>(total);
    read.offset = static_cast<int64_t>(offset);
    header = std::move(read);
    return true;
}
