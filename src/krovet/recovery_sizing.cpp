#include "krovet/recovery_sizing.h"

#include <algorithm>

#include "shared/section.h"
#include "shared/section_layout.h"

namespace {

// N and P as the splitter takes them: a group of 1 and N recovery
// sections is the most a code of 255 shards holds.
constexpr int32_t largest_count = 254;
constexpr int32_t largest_percent = 100;

int64_t percent_of(int64_t value, int32_t percent)
{
    return std::max<int64_t>(1, (value * percent + 99) / 100);
}

// The largest group that leaves room for its own P percent in 255 shards.
int32_t percent_limit(int32_t percent)
{
    int32_t group = 254;
    while (group > 1 && group + percent_of(group, percent) > 255) --group;
    return group;
}

int32_t largest_group_for(const RecoveryRequest& request)
{
    return request.count > 0 ? 255 - request.count : percent_limit(request.percent);
}

RecoveryPlan plan_for(int32_t data_sections, const RecoveryRequest& request, int32_t largest)
{
    if (request.count > 0) return plan_groups(data_sections, request.count, largest);
    // Groups no larger than leave room for their percentage; then N of
    // the groups as they are, which keeps them as they are.
    const int32_t limit = std::min(largest, percent_limit(request.percent));
    const int32_t group_size = plan_groups(data_sections, 1, limit).group_size;
    return plan_groups(data_sections, static_cast<int32_t>(percent_of(group_size, request.percent)), limit);
}

// What a set of payloads of `payload` bytes needs beside them in a file:
// the longest data header, or the longest recovery header and the largest
// manifest.
struct Overhead {
    SizingResult result = SizingResult::ok;
    uint64_t bytes = 0;
    RecoveryPlan plan;
};

Overhead overhead_of(uint64_t payload, uint64_t total, const std::string& name, const RecoveryRequest& request,
                     int32_t largest, bool aligned)
{
    Overhead overhead;
    const uint64_t count = total == 0 ? 1 : (total - 1) / payload + 1;
    if (count > INT32_MAX) return {SizingResult::too_many, 0, {}};
    overhead.plan = plan_for(static_cast<int32_t>(count), request, largest);
    const int64_t recovery = int64_t{overhead.plan.groups()} * overhead.plan.per_group;
    if (recovery > INT32_MAX) return {SizingResult::too_many, 0, {}};
    // The largest manifest is that of a full group, the longest recovery
    // header that of the last recovery section.
    const size_t manifest = manifest_size(
        std::vector<uint64_t>(static_cast<size_t>(overhead.plan.group_size), payload), overhead.plan.per_group, payload);
    RecoveryHeader longest;
    longest.name = name;
    longest.number = static_cast<int32_t>(recovery);
    longest.total = longest.number;
    longest.manifest_length = manifest;
    overhead.bytes =
        std::max<uint64_t>(header_and_fill(name, count, count, aligned).size(), recovery_header(longest).size() + manifest);
    return overhead;
}

// The payload a set settles at with groups of at most `largest`, found as
// count_sections settles the count: the headers' digits, the count and the
// manifest's size depend on each other, so P shrinks until they leave room
// for it.
SizingResult settle(uint64_t total, uint64_t section_size, const std::string& name, const RecoveryRequest& request,
                    int32_t largest, bool aligned, RecoveryLayout& layout)
{
    uint64_t payload = payload_room(section_size, header_and_fill(name, 1, 1, aligned).size(), aligned);
    if (payload == 0) return SizingResult::too_small;
    Overhead overhead;
    for (;;) {
        overhead = overhead_of(payload, total, name, request, largest, aligned);
        if (overhead.result != SizingResult::ok) return overhead.result;
        const uint64_t room = payload_room(section_size, overhead.bytes, aligned);
        if (room == 0) return SizingResult::too_small;
        if (room >= payload) break;
        payload = room;
    }
    // The count P settled at may give smaller groups than those that made
    // it shrink: take the room they leave, while it still fits.
    for (int attempt = 0; attempt < 8 && payload_room(section_size, overhead.bytes, aligned) > payload; ++attempt) {
        const uint64_t longer = payload_room(section_size, overhead.bytes, aligned);
        const Overhead with_longer = overhead_of(longer, total, name, request, largest, aligned);
        if (with_longer.result != SizingResult::ok || payload_room(section_size, with_longer.bytes, aligned) < longer) {
            break;
        }
        payload = longer;
        overhead = with_longer;
    }
    layout.total = total;
    layout.payload = payload;
    layout.plan = overhead.plan;
    return SizingResult::ok;
}

}  // namespace

std::optional<RecoveryRequest> parse_recovery_count(const char* text)
{
    const char* p = text;
    if (*p < '0' || *p > '9') return std::nullopt;
    int32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 1000) return std::nullopt;
    }
    RecoveryRequest request;
    if (p[0] == '%' && p[1] == '\0' && value >= 1 && value <= largest_percent) {
        request.percent = value;
        return request;
    }
    if (p[0] == '\0' && value >= 1 && value <= largest_count) {
        request.count = value;
        return request;
    }
    return std::nullopt;
}

uint64_t RecoveryLayout::payload_of(int32_t data_number) const
{
    if (data_number < plan.data_sections) return payload;
    return total - static_cast<uint64_t>(plan.data_sections - 1) * payload;
}

std::vector<uint64_t> RecoveryLayout::data_lengths(int32_t group) const
{
    std::vector<uint64_t> lengths;
    const int32_t first = plan.first_data_of(group);
    for (int32_t n = first; n < first + plan.data_count_of(group); ++n) lengths.push_back(payload_of(n));
    return lengths;
}

uint64_t RecoveryLayout::shard_length(int32_t group) const
{
    return payload_of(plan.first_data_of(group));
}

uint64_t RecoveryLayout::recovery_bytes() const
{
    uint64_t bytes = 0;
    for (int32_t group = 0; group < plan.groups(); ++group) {
        bytes += shard_length(group) * static_cast<uint64_t>(plan.per_group);
    }
    return bytes;
}

size_t RecoveryLayout::manifest_length(int32_t group) const
{
    return manifest_size(data_lengths(group), plan.per_group, shard_length(group));
}

std::string RecoveryLayout::header_of(const std::string& name, int32_t number, const RecoveryHeader& checks) const
{
    RecoveryHeader header;
    header.name = name;
    header.number = number;
    header.total = plan.recovery_sections();
    header.manifest_length = manifest_length(plan.group_of_recovery(number));
    header.own = checks.own;
    header.manifest_crc = checks.manifest_crc;
    return recovery_header(header);
}

SizingResult size_recovery_set(uint64_t total, uint64_t section_size, const std::string& name,
                               RecoveryRequest request, RecoveryLayout& layout, bool aligned)
{
    std::optional<RecoveryLayout> best;
    bool too_many = false;
    for (int32_t largest = largest_group_for(request); largest >= 1; --largest) {
        RecoveryLayout candidate;
        const SizingResult result = settle(total, section_size, name, request, largest, aligned, candidate);
        too_many = too_many || result == SizingResult::too_many;
        if (result != SizingResult::ok) continue;
        const uint64_t data_head =
            header_and_fill(name, static_cast<uint64_t>(candidate.plan.data_sections),
                         static_cast<uint64_t>(candidate.plan.data_sections), aligned)
                .size();
        if (candidate.payload >= payload_room(section_size, data_head, aligned) / 2) {
            layout = candidate;
            return SizingResult::ok;
        }
        if (!best || candidate.payload > best->payload) best = candidate;
        // Limits between the groups this gave and the last tried give the
        // same groups.
        largest = std::min(largest, candidate.plan.group_size);
    }
    if (!best) return too_many ? SizingResult::too_many : SizingResult::too_small;
    layout = *best;
    return SizingResult::ok;
}
