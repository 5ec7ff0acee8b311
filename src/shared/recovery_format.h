// Recovery sections: how they are named, their header and their manifest,
// as the splitter writes them and the joiner reads them.
//
// A set's data sections fall into groups of at most 255 - N; each group
// has N recovery sections of its own, computed by a Reed-Solomon code over
// the group's payloads (shards), each padded with zeros to the group's
// longest. Any N lost or damaged data sections of a group can be rebuilt,
// and finer: damage is located to slices of 64 KiB, and each row of slices
// (the same bytes of every shard) is rebuilt on its own.
//
// A recovery section file: its header line, its manifest, then its shard.
//   KROVET-R;<name>;<r>;<total>;<offset>;<manifest>;<own>;<mcrc>;<header> CR LF
// <r> its number (1, 2, ...; BASE.R01, BASE.R02, ...), <total> the set's
// number of recovery sections, <offset> where its shard begins, <manifest>
// the manifest's length in bytes (it follows the header line), <own> the
// CRC-32 of its shard, <mcrc> that of its manifest, <header> that of the
// line before its last ';' (8 lowercase hex digits each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint64_t recovery_slice_size = uint64_t{64} << 10;

// ".R01" ... ".R99", ".R100": never the extension of a numbered section.
std::string recovery_extension(int32_t number);
std::string recovery_file_name(const std::string& base, int32_t number);
// The number in a recovery extension (".R07" gives 7), or 0 when it is none.
int32_t recovery_number_of(const char* extension);

// How a set's data sections fall into groups.
struct RecoveryPlan {
    int32_t data_sections = 0;  // K, the set's data sections
    int32_t per_group = 0;      // N, recovery sections of every group
    int32_t group_size = 0;     // data sections of every group but perhaps the last

    int32_t groups() const;
    int32_t recovery_sections() const { return groups() * per_group; }
    // Groups, data and recovery sections are counted from 0, 1 and 1.
    int32_t group_of_data(int32_t data_number) const;
    int32_t group_of_recovery(int32_t recovery_number) const;
    int32_t first_data_of(int32_t group) const;
    int32_t data_count_of(int32_t group) const;
    int32_t first_recovery_of(int32_t group) const;
    friend bool operator==(const RecoveryPlan&, const RecoveryPlan&) = default;
};
// Groups as even as they can be, none over 255 - per_group data sections,
// and none larger than `largest_group` (at least 1).
RecoveryPlan plan_groups(int32_t data_sections, int32_t per_group, int32_t largest_group = 255);

// One shard as the manifest records it: its payload's length, its CRC-32
// and the CRC-32 of each slice of recovery_slice_size (the last shorter).
struct ShardRecord {
    uint64_t length = 0;
    uint32_t crc = 0;
    std::vector<uint32_t> slices;
    friend bool operator==(const ShardRecord&, const ShardRecord&) = default;
};
// The slice CRCs of `length` bytes: ceil(length / slice) of them.
size_t slice_count(uint64_t length);

// What every recovery section of a group carries of the set and its group.
struct Manifest {
    uint64_t file_length = 0;   // the original file's
    uint32_t file_crc = 0;      // and its CRC-32
    uint64_t shard_length = 0;  // every shard of the group, padded
    RecoveryPlan plan;
    int32_t group = 0;
    std::vector<ShardRecord> data;      // the group's data sections, in order
    std::vector<ShardRecord> recovery;  // the group's recovery sections, in order
    friend bool operator==(const Manifest&, const Manifest&) = default;
};
// The manifest as bytes (little-endian, after a magic of its own); decoding
// checks every count against the bytes there are, and fails on anything
// malformed. Its CRC-32 is the header's <mcrc>.
std::string encode_manifest(const Manifest& manifest);
bool decode_manifest(const unsigned char* bytes, size_t length, Manifest& manifest);
// The length encode_manifest gives for a group of these shard lengths.
size_t manifest_size(const std::vector<uint64_t>& data_lengths, int32_t recovery_count, uint64_t shard_length);
// The pieces encode_manifest joins, for a writer that has the records one
// at a time: the head (everything before the `data_count` data records),
// each record, and the count that comes before the recovery records.
std::string encode_manifest_head(const Manifest& manifest, uint32_t data_count);
std::string encode_shard_record(const ShardRecord& record);
std::string encode_record_count(uint32_t count);

struct RecoveryHeader {
    std::string name;      // the original file's, as data headers carry it
    int32_t number = 0;    // <r>
    int32_t total = 0;     // <total>
    int64_t offset = 0;    // where the shard begins
    uint64_t manifest_length = 0;
    uint32_t own = 0;      // CRC-32 of the shard
    uint32_t manifest_crc = 0;
};
// The header line, CR LF included; its offset counts the line itself and
// the manifest that follows.
std::string recovery_header(const RecoveryHeader& header);
// Reads a recovery section's first line from its first bytes: false unless
// the line is whole and its own check value holds.
bool read_recovery_header(const char* bytes, size_t length, RecoveryHeader& header);
// Bytes to read to see the longest recovery header line.
inline constexpr size_t recovery_header_read_size = 300;
