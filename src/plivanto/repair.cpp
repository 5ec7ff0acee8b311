#include "plivanto/repair.h"

#include <algorithm>
#include <array>

#include "plivanto/section_set.h"
#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/erasure_code.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/section.h"

namespace {

constexpr size_t slice = recovery_slice_size;
// Slices read at once in the first pass.
constexpr size_t slices_a_read = 16;

// What the first pass learnt of one data section.
struct DataShard {
    std::string name;      // read under, or built when not found
    bool missing = true;   // not found, or its header does not hold
    int64_t offset = 0;    // where its payload starts in its file
    uint64_t length = 0;   // the manifest's
    uint64_t start = 0;    // where it goes in the rebuilt file
    std::vector<bool> good;     // each slice read matches the manifest
    std::vector<bool> rebuilt;  // each slice computed matches it
    bool changed_length = false;
    bool any_bad() const { return missing || std::find(good.begin(), good.end(), false) != good.end(); }
    // Every slice of it in the rebuilt file is checked.
    bool whole() const
    {
        for (size_t s = 0; s < good.size(); ++s) {
            if (!good[s] && !rebuilt[s]) return false;
        }
        return true;
    }
};

// A data section's header holds and places it in this set at `number`.
bool header_places(int fd, const std::string& set_name, int32_t number, int32_t last, int64_t& offset)
{
    char token[name_buffer_size] = "";
    std::array<unsigned char, 4096> block{};
    const SectionHeader header = read_section_header(fd, token, block);
    if (header.token == TokenResult::read_error) return false;
    const HeaderFields& fields = header.fields;
    if (header.token != TokenResult::found || header.form == HeaderForm::damaged || !header.checked ||
        fields.name == nullptr || set_name != fields.name || fields.progress == nullptr ||
        read_number(fields.progress) != number || fields.last == nullptr || read_number(fields.last) != last) {
        return false;
    }
    offset = read_number(fields.offset);
    return offset >= 0;
}

bool write_exactly(int out, const unsigned char* data, size_t size, uint64_t at, const char* name)
{
    if (!write_at(out, data, size, static_cast<int64_t>(at))) fail_writing(name);
    return true;
}

// First pass over one data section: its good slices go straight into the
// rebuilt file; the others are marked for the second.
void take_data_section(int out, DataShard& shard, const ShardRecord& record, const std::string& set_name,
                       int32_t number, int32_t last, ByteBuffer<unsigned char>& buffer, const char* out_name)
{
    FileHandle file = open_for_reading(shard.name.c_str());
    FileInfo info;
    if (!file.is_open() || !file_info(file.fd(), info) || !info.regular) return;
    if (!header_places(file.fd(), set_name, number, last, shard.offset)) return;
    shard.missing = false;
    shard.changed_length = static_cast<uint64_t>(std::max<int64_t>(info.size - shard.offset, 0)) != record.length;
    for (size_t s = 0; s < record.slices.size(); s += slices_a_read) {
        const uint64_t from = s * slice;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(record.length - from, slices_a_read * slice));
        const ssize_t got = read_at(file.fd(), buffer.data(), want, shard.offset + static_cast<int64_t>(from));
        if (got < 0) fail_reading(shard.name.c_str());
        // Runs of good slices go out in one write each.
        size_t run_at = 0;
        size_t run_size = 0;
        const auto flush_run = [&] {
            if (run_size > 0) write_exactly(out, buffer.data() + run_at, run_size, shard.start + from + run_at, out_name);
            run_size = 0;
        };
        for (size_t k = s; k < std::min(record.slices.size(), s + slices_a_read); ++k) {
            const size_t at = (k - s) * slice;
            const size_t size = static_cast<size_t>(std::min<uint64_t>(record.length - k * slice, slice));
            if (static_cast<size_t>(got) < at + size) break;
            if (crc32_update(0, buffer.data() + at, size) != record.slices[k]) {
                flush_run();
                continue;
            }
            shard.good[k] = true;
            if (run_size == 0) run_at = at;
            run_size += size;
        }
        flush_run();
    }
}

// Reads `size` bytes at `at` into `into`, zeros after what the file holds
// up to `real` bytes (a shard shorter than the row is padded with zeros).
bool read_row(const FileHandle& file, int64_t at, size_t real, size_t size, unsigned char* into)
{
    std::fill(into, into + size, static_cast<unsigned char>(0));
    if (real == 0) return true;
    const ssize_t got = read_at(file.fd(), into, real, at);
    return got >= 0 && static_cast<size_t>(got) == real;
}

// Second pass over one group: each row with bad data slices is computed
// from k shards of that row that hold. False when a row has too few.
bool repair_group(int out, const RecoveryGroup& group, std::vector<DataShard>& shards, size_t first, RepairResult& result,
                  const char* out_name)
{
    const Manifest& manifest = group.manifest;
    const auto k = static_cast<int>(manifest.data.size());
    const auto m = static_cast<int>(manifest.recovery.size());
    const ErasureCode code(k, m);
    std::vector<FileHandle> data_files(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
        const DataShard& shard = shards[first + static_cast<size_t>(i)];
        if (!shard.missing) data_files[static_cast<size_t>(i)] = open_for_reading(shard.name.c_str());
    }
    std::vector<FileHandle> recovery_files(static_cast<size_t>(m));
    for (int r = 0; r < m; ++r) {
        const RecoveryFile& file = group.files[static_cast<size_t>(r)];
        if (file.usable) recovery_files[static_cast<size_t>(r)] = open_for_reading(file.name.c_str());
    }
    // A row's shards, data then recovery, each taken when first needed.
    std::vector<ByteBuffer<unsigned char>> inputs(static_cast<size_t>(k) + static_cast<size_t>(m));
    std::vector<ByteBuffer<unsigned char>> outputs;
    const size_t rows = slice_count(manifest.shard_length);
    bool whole = true;
    for (size_t s = 0; s < rows; ++s) {
        const uint64_t from = s * slice;
        const auto row = static_cast<size_t>(std::min<uint64_t>(manifest.shard_length - from, slice));
        std::vector<int> lost;
        std::vector<int> present;
        for (int i = 0; i < k; ++i) {
            const DataShard& shard = shards[first + static_cast<size_t>(i)];
            // Past a shard's own length the row is its padding: zeros, known.
            const bool padding = from >= shard.length;
            if (padding || (!shard.missing && shard.good[s])) {
                present.push_back(i);
            } else {
                lost.push_back(i);
            }
        }
        if (lost.empty()) continue;
        // Recovery slices that hold, read as they are checked.
        std::vector<int> holding;
        for (int r = 0; r < m && present.size() + holding.size() < static_cast<size_t>(k); ++r) {
            const FileHandle& file = recovery_files[static_cast<size_t>(r)];
            if (!file.is_open()) continue;
            auto& buffer = inputs[static_cast<size_t>(k) + static_cast<size_t>(r)];
            if (buffer.empty()) buffer = ByteBuffer<unsigned char>(slice);
            const int64_t at = group.files[static_cast<size_t>(r)].offset + static_cast<int64_t>(from);
            if (!read_row(file, at, row, row, buffer.data())) continue;
            if (crc32_update(0, buffer.data(), row) != manifest.recovery[static_cast<size_t>(r)].slices[s]) continue;
            holding.push_back(k + r);
        }
        if (present.size() + holding.size() < static_cast<size_t>(k)) {
            // Too few here: the worst row tells how many more it would take.
            if (static_cast<int>(lost.size()) - static_cast<int>(holding.size()) > result.lost - result.recoverable) {
                result.lost = static_cast<int>(lost.size());
                result.recoverable = static_cast<int>(holding.size());
            }
            whole = false;
            continue;
        }
        present.resize(static_cast<size_t>(k) - holding.size());
        std::vector<int> use = present;
        use.insert(use.end(), holding.begin(), holding.end());
        std::vector<const unsigned char*> in;
        for (const int index : use) {
            auto& buffer = inputs[static_cast<size_t>(index)];
            if (buffer.empty()) buffer = ByteBuffer<unsigned char>(slice);
            if (index < k) {
                const DataShard& shard = shards[first + static_cast<size_t>(index)];
                const auto real = static_cast<size_t>(std::min<uint64_t>(from < shard.length ? shard.length - from : 0, row));
                if (!read_row(data_files[static_cast<size_t>(index)], shard.offset + static_cast<int64_t>(from), real, row,
                              buffer.data())) {
                    fail_reading(shard.name.c_str());
                }
            }
            in.push_back(buffer.data());
        }
        if (outputs.size() < lost.size()) outputs.resize(lost.size());
        std::vector<unsigned char*> out_rows;
        for (size_t j = 0; j < lost.size(); ++j) {
            if (outputs[j].empty()) outputs[j] = ByteBuffer<unsigned char>(slice);
            out_rows.push_back(outputs[j].data());
        }
        if (!code.rebuild(use, in.data(), lost, out_rows.data(), row)) {
            whole = false;
            continue;
        }
        for (size_t j = 0; j < lost.size(); ++j) {
            DataShard& shard = shards[first + static_cast<size_t>(lost[j])];
            const auto real = static_cast<size_t>(std::min<uint64_t>(shard.length - from, row));
            // What was computed must be what the manifest says was there.
            if (crc32_update(0, out_rows[j], real) != manifest.data[static_cast<size_t>(lost[j])].slices[s]) {
                whole = false;
                continue;
            }
            write_exactly(out, out_rows[j], real, shard.start + from, out_name);
            shard.rebuilt[s] = true;
        }
    }
    return whole;
}

}  // namespace

RepairResult repair_into(int out, const RecoverySet& set, const std::string& set_name, const RepairSources& sources)
{
    RepairResult result;
    const char* out_name = last_dos_component(set_name.c_str());
    // Written over in place, never cut to nothing first: ext4 writes out on
    // its close a file truncated to zero (a third of a repair's time), and
    // every byte is written again before the file is whole.
    if (!set.found) fail_writing(out_name);
    const int32_t count = set.plan.data_sections;
    std::vector<DataShard> shards(static_cast<size_t>(count));
    ByteBuffer<unsigned char> buffer(slices_a_read * slice);
    for (int32_t number = 1; number <= count; ++number) {
        DataShard& shard = shards[static_cast<size_t>(number - 1)];
        const int32_t group = set.plan.group_of_data(number);
        const RecoveryGroup& recovery = set.groups[static_cast<size_t>(group)];
        uint64_t length = 0;
        if (!recovery.known || !set.place_of(number, shard.start, length)) {
            result.unrepaired.push_back(section_file_name("", number));
            continue;
        }
        shard.name = sources.name_of(number);
        const bool found = !shard.name.empty();
        if (found) {
            sources.shown(number, shard.name);
        } else {
            shard.name = sources.built_name(number);
        }
        const ShardRecord& record =
            recovery.manifest.data[static_cast<size_t>(number - set.plan.first_data_of(group))];
        shard.length = record.length;
        shard.good.assign(record.slices.size(), false);
        shard.rebuilt.assign(record.slices.size(), false);
        if (found) take_data_section(out, shard, record, set_name, number, count, buffer, out_name);
    }
    bool whole = result.unrepaired.empty();
    for (int32_t group = 0; group < set.plan.groups() && whole; ++group) {
        const auto first = static_cast<size_t>(set.plan.first_data_of(group) - 1);
        const auto k = static_cast<size_t>(set.plan.data_count_of(group));
        const bool needed = std::any_of(shards.begin() + static_cast<std::ptrdiff_t>(first),
                                        shards.begin() + static_cast<std::ptrdiff_t>(first + k),
                                        [](const DataShard& shard) { return shard.any_bad(); });
        if (needed && !repair_group(out, set.groups[static_cast<size_t>(group)], shards, first, result, out_name)) {
            whole = false;
        }
    }
    // Only what every slice's check value vouches for is the file.
    for (const DataShard& shard : shards) whole = whole && shard.whole();
    for (int32_t number = 1; number <= count; ++number) {
        const DataShard& shard = shards[static_cast<size_t>(number - 1)];
        if (whole && (shard.any_bad() || shard.changed_length)) {
            result.repaired.push_back(RepairedSection{number, shard.name, shard.missing});
        } else if (!whole && shard.any_bad()) {
            result.unrepaired.push_back(shard.name);
        }
    }
    // Every byte written matches the manifest's check values; the size is
    // the file's.
    if (whole && !set_file_size(out, static_cast<int64_t>(set.file_length))) fail_writing(out_name);
    result.whole = whole;
    return result;
}

bool could_rebuild(const RecoverySet& set, const std::vector<int32_t>& bad)
{
    if (!set.found) return false;
    std::vector<int> lost(static_cast<size_t>(set.plan.groups()), 0);
    for (const int32_t number : bad) {
        if (number < 1 || number > set.plan.data_sections) return false;
        ++lost[static_cast<size_t>(set.plan.group_of_data(number))];
    }
    for (int32_t group = 0; group < set.plan.groups(); ++group) {
        const RecoveryGroup& recovery = set.groups[static_cast<size_t>(group)];
        const auto holding = static_cast<int>(std::count_if(recovery.files.begin(), recovery.files.end(),
                                                            [](const RecoveryFile& file) { return file.usable; }));
        if (lost[static_cast<size_t>(group)] > 0 && (!recovery.known || lost[static_cast<size_t>(group)] > holding)) {
            return false;
        }
    }
    return true;
}
