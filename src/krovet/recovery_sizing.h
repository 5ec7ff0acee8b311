// The cut's "-r": how many recovery sections it asks for, and how a set
// with them is sized so that every file it writes, data or recovery, fits
// the section size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/recovery_format.h"

// N recovery sections for every group, or P percent of each group's data
// sections (rounded up, at least 1).
struct RecoveryRequest {
    int32_t count = 0;
    int32_t percent = 0;
    bool wanted() const { return count > 0 || percent > 0; }
};
// "N" (1 to 254) or "P%" (1 to 100); nothing when malformed.
std::optional<RecoveryRequest> parse_recovery_count(const char* text);

// A set with recovery sections: every data payload but the last is
// `payload` bytes long, and each group's shards are its longest payload.
struct RecoveryLayout {
    uint64_t total = 0;    // payload bytes over all data sections
    uint64_t payload = 0;  // P
    RecoveryPlan plan;     // plan.data_sections is the set's K

    uint64_t payload_of(int32_t data_number) const;
    std::vector<uint64_t> data_lengths(int32_t group) const;
    uint64_t shard_length(int32_t group) const;
    // The bytes of every recovery shard of the set.
    uint64_t recovery_bytes() const;
    size_t manifest_length(int32_t group) const;
    // The header line of recovery section `number` (its check values are
    // of fixed width, so its length is known before they are).
    std::string header_of(const std::string& name, int32_t number, const RecoveryHeader& checks = {}) const;
};

enum class SizingResult { ok, too_small, too_many };
// Settles K, P and the groups for `total` payload bytes in files of at most
// `section_size`, headers named `name`: P leaves room for the longest data
// header, and for the longest recovery header and the largest manifest.
// The largest groups that keep P at least half of what a data section
// holds are chosen; smaller ones when the manifest would not fit so.
// `aligned`: data heads are a block long and P is a whole number of
// blocks (the recovery sections themselves are not aligned: nothing of
// them is in the rebuilt file).
SizingResult size_recovery_set(uint64_t total, uint64_t section_size, const std::string& name,
                               RecoveryRequest request, RecoveryLayout& layout, bool aligned = false);
