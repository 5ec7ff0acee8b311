#include "plivanto/repair.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "plivanto/cut_agreement.h"
#include "plivanto/section_chain.h"
#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/copy_engine.h"
#include "shared/erasure_code.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/progress.h"
#include "shared/range_crc.h"
#include "shared/section.h"

RepairSettings repair_settings;

namespace {

constexpr size_t slice = recovery_slice_size;
// Slices read at once.
constexpr size_t slices_a_read = 16;
// A payload up to a block is read and written through it: the kernel
// copy's own calls would cost more than they save.
constexpr uint64_t copied_in_the_kernel_above = copy_block_size;
// The output's first bytes, which a pass of kernel copies does not cut.
constexpr uint64_t first_block = 4096;
// Threads that compute rows, at most: on 1 GiB in 16 + 2 sections, 1 takes
// 0.10 s, 2 0.06, 4 0.04, 8 0.035.
constexpr unsigned most_row_threads = 4;
// What their buffers may take between them.
constexpr uint64_t row_buffers_budget = uint64_t{8} << 20;

// Where a data section's payload goes in the rebuilt file.
struct Placement {
    bool known = false;
    uint64_t start = 0;
    uint64_t length = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
};

// One data section through the repair.
struct DataShard {
    std::string name;  // read under, or built when not found
    DataObservation seen;
    Placement written;  // where the first read put its bytes
    Placement place;    // where the cut chosen puts it
    DataStanding standing = DataStanding::lost;
    std::vector<bool> good;  // each slice as read is the cut's
    // Each slice computed matches the cut's check value: a byte each, as
    // the rows are computed on several threads.
    std::vector<unsigned char> rebuilt;
    bool usable() const { return seen.found && seen.places; }
    bool any_bad() const { return standing != DataStanding::sound; }
    bool whole() const
    {
        for (size_t s = 0; s < good.size(); ++s) {
            if (!good[s] && rebuilt[s] == 0) return false;
        }
        return true;
    }
};

// The rebuilt file. A kernel copy leaves a hole where its section has one,
// so it writes only past `clean_from`, where the file holds nothing yet:
// before a pass of them the file is cut to its first block, never to
// nothing (ext4 writes out on its close a file truncated to zero, a third
// of a repair's time), and that block's bytes go through the block.
struct Output {
    int fd = -1;  // below 0: nothing is written
    const char* name = "";
    uint64_t clean_from = UINT64_MAX;
};

void clear_for_kernel_copies(Output& output)
{
    if (output.fd < 0) return;
    const int64_t size = get_filesize(output.fd);
    if (size < 0) fail_writing(output.name);
    output.clean_from = std::min(static_cast<uint64_t>(size), first_block);
    if (static_cast<uint64_t>(size) > output.clean_from && !set_file_size(output.fd, static_cast<int64_t>(output.clean_from))) {
        fail_writing(output.name);
    }
}

// Opens a section (data or recovery) to read; closed where it is no
// regular file.
FileHandle open_section(const std::string& name)
{
    FileInfo info;
    return open_regular_file(name.c_str(), info);
}

// A data section's header holds and places it in this set at `number`.
bool header_places(int fd, const std::string& set_name, int32_t number, int32_t last, DataObservation& seen,
                   const std::string& name)
{
    char token[name_buffer_size] = "";
    std::array<unsigned char, 4096> block{};
    const SectionHeader header = read_section_header(fd, token, block);
    if (header.token == TokenResult::read_error) fail_reading(name.c_str());
    if (!placed_at(header, set_name, last, number)) return false;
    seen.offset = read_number(header.fields.offset);
    seen.check = header.check;
    seen.header_checked = header.form == HeaderForm::checked;
    return true;
}

void write_exactly(int out, const unsigned char* data, size_t size, uint64_t at, const char* name)
{
    if (out >= 0 && size > 0 && !write_at(out, data, size, static_cast<int64_t>(at))) fail_writing(name);
}

// Copies `length` bytes of `in` from `from` into the output at `at`, in the
// kernel past its clean point. False when `in` does not give them all: the
// caller then reads it through the block, as if no copy had been made.
bool copy_region(const Output& output, const FileHandle& in, int64_t from, uint64_t at, uint64_t length,
                 ByteBuffer<unsigned char>& block)
{
    if (output.fd < 0) return true;
    uint64_t done = 0;
    while (done < length && at + done < output.clean_from) {
        const auto chunk = static_cast<size_t>(
            std::min({length - done, output.clean_from - (at + done), static_cast<uint64_t>(block.size())}));
        const ssize_t got = read_at(in.fd(), block.data(), chunk, from + static_cast<int64_t>(done));
        if (got < 0 || static_cast<size_t>(got) != chunk) return false;
        write_exactly(output.fd, block.data(), chunk, at + done, output.name);
        done += chunk;
    }
    if (done == length) return true;
    if (!seek_to(in.fd(), from + static_cast<int64_t>(done))) return false;
    if (!seek_to(output.fd, static_cast<int64_t>(at + done))) fail_writing(output.name);
    switch (copy_exactly(in.fd(), output.fd, length - done, block)) {
    case CopyResult::ok: return true;
    case CopyResult::write_error: fail_writing(output.name);
    case CopyResult::read_error:
    case CopyResult::input_changed: break;
    }
    return false;
}

// The size of slice `s` of `length` bytes.
size_t slice_size(uint64_t length, size_t s)
{
    return static_cast<size_t>(std::min<uint64_t>(length - s * slice, slice));
}

// Reads a data section's payload whole: its check value and its slices'.
// Each block read is handed to `each` with its offset in the payload.
template <typename Each>
void read_payload(const FileHandle& file, DataShard& shard, ByteBuffer<unsigned char>& buffer, Each each)
{
    uint64_t from = 0;
    for (;;) {
        const ssize_t got = read_at(file.fd(), buffer.data(), buffer.size(), shard.seen.offset + static_cast<int64_t>(from));
        if (got < 0) fail_reading(shard.name.c_str());
        if (got == 0) break;
        each(buffer.data(), static_cast<size_t>(got), from);
        from += static_cast<uint64_t>(got);
        if (static_cast<size_t>(got) < buffer.size()) break;
    }
}

// A large payload's first read: copied in the kernel where `where` places
// it, while threads read its slices' check values. False, with nothing
// observed, where the section does not give the bytes its size promised.
bool observe_by_copy(const Output& output, const FileHandle& file, const FileInfo& info, DataShard& shard,
                     ByteBuffer<unsigned char>& buffer, const Placement& where)
{
    DataObservation& seen = shard.seen;
    const int64_t end = std::max(info.size, seen.offset);
    const auto length = static_cast<uint64_t>(end - seen.offset);
    if (repair_settings.plain || length <= copied_in_the_kernel_above) return false;
    const CrcSlicing sections = section_crc_slicing();
    RangeCrc sums(file.fd(), seen.offset, end, CrcSlicing{slice, sections.threads, slice});
    if (where.known && !copy_region(output, file, seen.offset, where.start, std::min(length, where.length), buffer)) {
        return false;
    }
    uint32_t crc = 0;
    if (!sums.result(crc)) return false;
    seen.slices = sums.slice_crcs();
    seen.crc = crc;
    seen.length = length;
    return true;
}

// First read of one data section: what it shows of itself, and its bytes
// into the rebuilt file where `where` places it.
void observe(const Output& output, DataShard& shard, const std::string& set_name, int32_t number, int32_t last,
             ByteBuffer<unsigned char>& buffer, const Placement& where)
{
    FileInfo info;
    FileHandle file = open_regular_file(shard.name.c_str(), info);
    if (!file.is_open()) return;
    DataObservation& seen = shard.seen;
    seen.found = true;
    if (!header_places(file.fd(), set_name, number, last, seen, shard.name)) return;
    seen.places = true;
    seen.slices_seen = true;
    if (!observe_by_copy(output, file, info, shard, buffer, where)) {
        read_payload(file, shard, buffer, [&](const unsigned char* data, size_t size, uint64_t from) {
            // Blocks are whole slices but for the last.
            for (size_t at = 0; at < size; at += slice) {
                const size_t piece = std::min(slice, size - at);
                const uint32_t crc = crc32_update(0, data + at, piece);
                seen.slices.push_back(crc);
                seen.crc = crc32_join(seen.crc, crc, piece);
            }
            seen.length = from + size;
            if (where.known && from < where.length) {
                write_exactly(output.fd, data, static_cast<size_t>(std::min<uint64_t>(size, where.length - from)),
                              where.start + from, output.name);
            }
        });
    }
    if (where.known) shard.written = where;
}

// The good slices of a large section again, where the cut chosen puts
// them, each run of them copied in the kernel; false where the section no
// longer gives them.
bool copy_good_slices(const Output& output, const DataShard& shard, ByteBuffer<unsigned char>& buffer)
{
    if (repair_settings.plain || shard.place.length <= copied_in_the_kernel_above) return false;
    FileHandle file = open_section(shard.name);
    if (!file.is_open()) fail_reading(shard.name.c_str());
    const size_t count = shard.good.size();
    for (size_t s = 0; s < count;) {
        if (!shard.good[s]) {
            ++s;
            continue;
        }
        size_t end = s;
        while (end < count && shard.good[end]) ++end;
        const uint64_t from = s * slice;
        const uint64_t to = std::min<uint64_t>(shard.place.length, end * slice);
        if (!copy_region(output, file, shard.seen.offset + static_cast<int64_t>(from), shard.place.start + from, to - from,
                         buffer)) {
            return false;
        }
        s = end;
    }
    return true;
}

// The good slices of a section again, where the cut chosen puts them.
void write_good_slices(const Output& output, DataShard& shard, ByteBuffer<unsigned char>& buffer)
{
    if (copy_good_slices(output, shard, buffer)) return;
    FileHandle file = open_section(shard.name);
    if (!file.is_open()) fail_reading(shard.name.c_str());
    read_payload(file, shard, buffer, [&](const unsigned char* data, size_t size, uint64_t from) {
        for (size_t at = 0; at < size; at += slice) {
            const size_t s = static_cast<size_t>((from + at) / slice);
            if (s < shard.good.size() && shard.good[s]) {
                write_exactly(output.fd, data + at, slice_size(shard.place.length, s), shard.place.start + from + at,
                              output.name);
            }
        }
    });
}

// Reads `size` bytes at `at` into `into`, zeros after what the file holds
// up to `real` bytes (a shard shorter than the row is padded with zeros).
bool read_row(const FileHandle& file, int64_t at, size_t real, size_t size, unsigned char* into)
{
    std::fill(into, into + size, static_cast<unsigned char>(0));
    if (real == 0) return true;
    return read_exactly_at(file.fd(), into, real, at);
}

// What the rows of one group share: its code, files and shards.
struct GroupRows {
    const RecoveryGroup& group;
    std::vector<DataShard>& shards;
    size_t first;
    int k;
    int m;
    ErasureCode code;
    std::vector<FileHandle> data_files;
    std::vector<FileHandle> recovery_files;
    const Output& output;
};

// One thread's buffers, and what its rows found.
struct RowWorker {
    // A row's shards, data then recovery, each taken when first needed.
    std::vector<ByteBuffer<unsigned char>> inputs;
    std::vector<ByteBuffer<unsigned char>> outputs;
    bool whole = true;
    // Of its rows too short of shards, the first short by the most.
    bool any_short = false;
    size_t short_row = 0;
    int lost = 0;
    int holding = 0;
    // The run ends at the first row that fails (a read or a write).
    std::exception_ptr failure;
    size_t failed_row = 0;
};

// Row `s` of the group, computed from k shards of that row that hold when
// any of its data slices is bad.
void compute_row(GroupRows& rows, RowWorker& worker, size_t s)
{
    const Manifest& manifest = rows.group.manifest;
    const int k = rows.k;
    const int m = rows.m;
    const uint64_t from = s * slice;
    const auto row = static_cast<size_t>(std::min<uint64_t>(manifest.shard_length - from, slice));
    std::vector<int> lost;
    std::vector<int> present;
    for (int i = 0; i < k; ++i) {
        const DataShard& shard = rows.shards[rows.first + static_cast<size_t>(i)];
        // Past a shard's own length the row is its padding: zeros, known.
        const bool padding = from >= shard.place.length;
        if (padding || shard.good[s]) {
            present.push_back(i);
        } else {
            lost.push_back(i);
        }
    }
    if (lost.empty()) return;
    auto& inputs = worker.inputs;
    // Recovery slices that hold, read as they are checked.
    std::vector<int> holding;
    for (int r = 0; r < m && present.size() + holding.size() < static_cast<size_t>(k); ++r) {
        const FileHandle& file = rows.recovery_files[static_cast<size_t>(r)];
        if (!file.is_open()) continue;
        auto& buffer = inputs[static_cast<size_t>(k) + static_cast<size_t>(r)];
        if (buffer.empty()) buffer = ByteBuffer<unsigned char>(slice);
        const int64_t at = rows.group.files[static_cast<size_t>(r)].offset + static_cast<int64_t>(from);
        if (!read_row(file, at, row, row, buffer.data())) continue;
        if (crc32_update(0, buffer.data(), row) != manifest.recovery[static_cast<size_t>(r)].slices[s]) continue;
        holding.push_back(k + r);
    }
    if (present.size() + holding.size() < static_cast<size_t>(k)) {
        // Too few here: the worst row tells how many more it would take.
        const int short_by = static_cast<int>(lost.size()) - static_cast<int>(holding.size());
        if (!worker.any_short || short_by > worker.lost - worker.holding) {
            worker.any_short = true;
            worker.short_row = s;
            worker.lost = static_cast<int>(lost.size());
            worker.holding = static_cast<int>(holding.size());
        }
        worker.whole = false;
        return;
    }
    present.resize(static_cast<size_t>(k) - holding.size());
    std::vector<int> use = present;
    use.insert(use.end(), holding.begin(), holding.end());
    std::vector<const unsigned char*> in;
    for (const int index : use) {
        auto& buffer = inputs[static_cast<size_t>(index)];
        if (buffer.empty()) buffer = ByteBuffer<unsigned char>(slice);
        if (index < k) {
            const DataShard& shard = rows.shards[rows.first + static_cast<size_t>(index)];
            const uint64_t length = shard.place.length;
            const auto real = static_cast<size_t>(std::min<uint64_t>(from < length ? length - from : 0, row));
            if (!read_row(rows.data_files[static_cast<size_t>(index)], shard.seen.offset + static_cast<int64_t>(from), real,
                          row, buffer.data())) {
                fail_reading(shard.name.c_str());
            }
        }
        in.push_back(buffer.data());
    }
    auto& outputs = worker.outputs;
    if (outputs.size() < lost.size()) outputs.resize(lost.size());
    std::vector<unsigned char*> out_rows;
    for (size_t j = 0; j < lost.size(); ++j) {
        if (outputs[j].empty()) outputs[j] = ByteBuffer<unsigned char>(slice);
        out_rows.push_back(outputs[j].data());
    }
    if (!rows.code.rebuild(use, in.data(), lost, out_rows.data(), row)) {
        worker.whole = false;
        return;
    }
    for (size_t j = 0; j < lost.size(); ++j) {
        DataShard& shard = rows.shards[rows.first + static_cast<size_t>(lost[j])];
        const size_t real = slice_size(shard.place.length, s);
        // What was computed must be what the manifest says was there.
        if (crc32_update(0, out_rows[j], real) != manifest.data[static_cast<size_t>(lost[j])].slices[s]) {
            worker.whole = false;
            continue;
        }
        write_exactly(rows.output.fd, out_rows[j], real, shard.place.start + from, rows.output.name);
        shard.rebuilt[s] = 1;
    }
}

// Threads for the rows of a group of k data and m recovery shards: where
// one file may be read on several at once, as many as help and as their
// buffers (a row of every shard, and of each it computes) allow.
unsigned row_threads(int k, int m, size_t rows)
{
    if (repair_settings.plain || !ranges_read_on_threads()) return 1;
    unsigned wanted = repair_settings.row_threads;
    if (wanted == 0) {
        const uint64_t each = (static_cast<uint64_t>(k) + 2 * static_cast<uint64_t>(m)) * slice;
        wanted = std::min({most_row_threads, std::max(1U, std::thread::hardware_concurrency()),
                           static_cast<unsigned>(std::max<uint64_t>(1, row_buffers_budget / each))});
    }
    return static_cast<unsigned>(std::clamp<size_t>(rows, 1, wanted));
}

// Each row of one group with bad data slices, computed from k shards of
// that row that hold, the rows shared among threads. False when a row has
// too few. A read or write that fails ends the run as it would in row
// order: the first such row's failure is the one thrown.
bool repair_group(const Output& output, const RecoveryGroup& group, std::vector<DataShard>& shards, size_t first,
                  RepairResult& result)
{
    const Manifest& manifest = group.manifest;
    const auto k = static_cast<int>(manifest.data.size());
    const auto m = static_cast<int>(manifest.recovery.size());
    GroupRows rows{group, shards, first, k, m, ErasureCode(k, m), {}, {}, output};
    rows.data_files.resize(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
        const DataShard& shard = shards[first + static_cast<size_t>(i)];
        if (shard.usable()) rows.data_files[static_cast<size_t>(i)] = open_section(shard.name);
    }
    rows.recovery_files.resize(static_cast<size_t>(m));
    for (int r = 0; r < m; ++r) {
        const RecoveryFile& file = group.files[static_cast<size_t>(r)];
        if (file.usable) rows.recovery_files[static_cast<size_t>(r)] = open_section(file.name);
    }
    const size_t count = slice_count(manifest.shard_length);
    std::vector<RowWorker> workers(row_threads(k, m, count));
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed_at{SIZE_MAX};
    const auto work = [&](RowWorker& worker) {
        worker.inputs.resize(static_cast<size_t>(k) + static_cast<size_t>(m));
        for (;;) {
            const size_t s = next.fetch_add(1);
            if (s >= count || s > failed_at.load()) return;
            try {
                compute_row(rows, worker, s);
            } catch (...) {
                worker.failure = std::current_exception();
                worker.failed_row = s;
                size_t earliest = failed_at.load();
                while (s < earliest && !failed_at.compare_exchange_weak(earliest, s)) {
                }
                return;
            }
        }
    };
    // The rows a group computes are the repair's long step: a meter shows
    // the group's data gone through (nothing is shown where nothing is
    // written, as for --check).
    std::optional<ProgressMeter> meter;
    if (output.fd >= 0) {
        const uint64_t total = manifest.shard_length * static_cast<uint64_t>(k);
        meter.emplace(total, [&next, count, k, total] {
            return std::min<uint64_t>(std::min(next.load(), count) * slice * static_cast<uint64_t>(k), total);
        });
    }
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers.size(); ++t) {
        try {
            threads.emplace_back(work, std::ref(workers[t]));
        } catch (const std::system_error&) {
            break;  // the threads started take every row between them
        }
    }
    work(workers[0]);
    for (std::thread& thread : threads) thread.join();
    if (meter) meter->end();
    const RowWorker* failed = nullptr;
    const RowWorker* worst = nullptr;
    bool whole = true;
    for (const RowWorker& worker : workers) {
        if (worker.failure && (failed == nullptr || worker.failed_row < failed->failed_row)) failed = &worker;
        whole = whole && worker.whole;
        if (!worker.any_short) continue;
        const int short_by = worker.lost - worker.holding;
        if (worst == nullptr || short_by > worst->lost - worst->holding ||
            (short_by == worst->lost - worst->holding && worker.short_row < worst->short_row)) {
            worst = &worker;
        }
    }
    if (failed != nullptr) std::rethrow_exception(failed->failure);
    if (worst != nullptr && worst->lost - worst->holding > result.lost - result.recoverable) {
        result.lost = worst->lost;
        result.recoverable = worst->holding;
    }
    return whole;
}

const ShardRecord* record_in(const RecoveryCut& cut, int32_t number)
{
    const int32_t group = cut.plan.group_of_data(number);
    const RecoveryGroup& recovery = cut.groups[static_cast<size_t>(group)];
    if (!recovery.known) return nullptr;
    return &recovery.manifest.data[static_cast<size_t>(number - cut.plan.first_data_of(group))];
}

// Where each section goes: a sound one as long as it is, any other as long
// as its record says; unknown from the first one neither tells.
void place_sections(const RecoveryCut* cut, std::vector<DataShard>& shards)
{
    uint64_t start = 0;
    for (size_t k = 0; k < shards.size(); ++k) {
        DataShard& shard = shards[k];
        const ShardRecord* record = cut != nullptr ? record_in(*cut, static_cast<int32_t>(k + 1)) : nullptr;
        std::optional<uint64_t> length;
        if (shard.standing == DataStanding::sound) {
            length = shard.seen.length;
        } else if (record != nullptr) {
            length = record->length;
        }
        if (!length) return;
        shard.place = Placement{true, start, *length};
        start += *length;
    }
}

// The slices of a section that are the cut's as read: all of a sound one,
// those of a damaged one whose check value is its record's.
void mark_good_slices(DataShard& shard, const ShardRecord* record)
{
    const size_t count = slice_count(shard.place.length);
    shard.good.assign(count, shard.standing == DataStanding::sound);
    shard.rebuilt.assign(count, 0);
    if (shard.standing == DataStanding::sound || !shard.usable() || record == nullptr) return;
    for (size_t s = 0; s < count && s < shard.seen.slices.size(); ++s) {
        const bool same_extent = slice_size(shard.place.length, s) == slice_size(shard.seen.length, s);
        shard.good[s] = same_extent && shard.seen.slices[s] == record->slices[s];
    }
}

// The check value of a section as rebuilt: its own, or its record's slices
// joined (each slice written was checked against them).
uint32_t rebuilt_crc(const DataShard& shard, const ShardRecord* record)
{
    if (shard.standing == DataStanding::sound) return shard.seen.crc;
    uint32_t crc = 0;
    for (size_t s = 0; s < record->slices.size(); ++s) {
        crc = crc32_join(crc, record->slices[s], slice_size(record->length, s));
    }
    return crc;
}

const char* why_of(DataStanding standing)
{
    switch (standing) {
    case DataStanding::lost: return "missing";
    case DataStanding::foreign: return "from another cut";
    case DataStanding::sound:
    case DataStanding::damaged: break;
    }
    return "damaged";
}

// The name a section is reported under: as read where it is a section of
// this set, else the one built for it, whatever was typed.
std::string reported_name(const DataShard& shard, int32_t number, const RepairSources& sources)
{
    return shard.usable() ? shard.name : sources.built_name(number);
}

// Section by section, whether each was rebuilt; false when any is not.
bool finish(int out, const RecoveryCut* cut, const std::vector<DataObservation>& observed,
            const std::vector<bool>& trusted, std::vector<DataShard>& shards, const RepairSources& sources,
            RepairResult& result, const char* out_name)
{
    bool whole = true;
    std::vector<uint32_t> crcs;
    std::vector<uint64_t> lengths;
    for (size_t k = 0; k < shards.size(); ++k) {
        DataShard& shard = shards[k];
        const auto number = static_cast<int32_t>(k + 1);
        const ShardRecord* record = cut != nullptr ? record_in(*cut, number) : nullptr;
        const bool rebuilt = shard.place.known && shard.whole() && (shard.standing == DataStanding::sound || record != nullptr);
        if (!rebuilt) {
            whole = false;
            if (shard.any_bad()) result.unrepaired.push_back(reported_name(shard, number, sources));
            continue;
        }
        crcs.push_back(rebuilt_crc(shard, record));
        lengths.push_back(shard.place.length);
        if (shard.standing != DataStanding::sound && crcs.back() != record->crc) {
            whole = false;
            result.unrepaired.push_back(reported_name(shard, number, sources));
        }
    }
    if (!whole) return false;
    // The file as rebuilt, against what the data headers say of it.
    RecoveryCut file;
    if (cut != nullptr) {
        file = *cut;
    } else {
        // No recovery cut: a set every section of which is sound, and whose
        // running values all follow on, vouches for itself, its last running
        // value the file's.
        if (std::find(trusted.begin(), trusted.end(), false) != trusted.end()) return false;
        for (const uint64_t length : lengths) file.file_length += length;
        file.file_crc = shards.back().seen.check.running;
    }
    const int32_t disagreeing = first_disagreement(file, observed, trusted, crcs, lengths);
    if (disagreeing != 0) {
        result.mismatch = disagreeing <= static_cast<int32_t>(shards.size())
                              ? reported_name(shards[static_cast<size_t>(disagreeing - 1)], disagreeing, sources)
                              : std::string(out_name);
        return false;
    }
    if (out >= 0 && !set_file_size(out, static_cast<int64_t>(file.file_length))) fail_writing(out_name);
    result.file_crc = file.file_crc;
    for (size_t k = 0; k < shards.size(); ++k) {
        const DataShard& shard = shards[k];
        const auto number = static_cast<int32_t>(k + 1);
        if (shard.any_bad()) result.repaired.push_back({number, reported_name(shard, number, sources), why_of(shard.standing)});
    }
    return true;
}

// Too few to rebuild a group with no manifest that agrees: its bad
// sections, and nothing to rebuild them from.
void count_unknown_group(const std::vector<DataShard>& shards, size_t first, size_t count, RepairResult& result)
{
    const auto bad = static_cast<int>(std::count_if(shards.begin() + static_cast<std::ptrdiff_t>(first),
                                                    shards.begin() + static_cast<std::ptrdiff_t>(first + count),
                                                    [](const DataShard& shard) { return shard.any_bad(); }));
    if (bad > result.lost - result.recoverable) {
        result.lost = bad;
        result.recoverable = 0;
    }
}

}  // namespace

RepairResult repair_into(int out, const RecoverySet& set, const std::string& set_name, int32_t last,
                         const RepairSources& sources)
{
    RepairResult result;
    // Written over in place, never cut to nothing first: ext4 writes out on
    // its close a file truncated to zero (a third of a repair's time), and
    // every byte is written again before the file is whole.
    const char* out_name = last_dos_component(set_name.c_str());
    Output output{out, out_name};
    // Every recovery section counts another number of sections than the
    // data headers do: all are of other cuts, and nothing is read.
    const bool counted = std::any_of(set.cuts.begin(), set.cuts.end(),
                                     [last](const RecoveryCut& cut) { return cut.plan.data_sections == last; });
    if (last < 1 || !counted) {
        for (const RecoveryCut& cut : set.cuts) {
            const std::vector<std::string> names = cut.file_names();
            result.foreign.insert(result.foreign.end(), names.begin(), names.end());
        }
        std::sort(result.foreign.begin(), result.foreign.end());
        return result;
    }
    std::vector<DataShard> shards(static_cast<size_t>(last));
    ByteBuffer<unsigned char> buffer(slices_a_read * slice);
    if (!repair_settings.plain) clear_for_kernel_copies(output);
    // Read once, into the place the recovery sections most of them
    // describe give: where the cut chosen agrees, nothing is read again.
    const bool tentative = set.found && set.plan.data_sections == last;
    for (int32_t number = 1; number <= last; ++number) {
        DataShard& shard = shards[static_cast<size_t>(number - 1)];
        shard.name = sources.name_of(number);
        if (shard.name.empty()) {
            shard.name = sources.built_name(number);
            continue;
        }
        sources.shown(number, shard.name);
        Placement where;
        if (tentative) where.known = set.place_of(number, where.start, where.length);
        observe(output, shard, set_name, number, last, buffer, where);
    }
    std::vector<DataObservation> observed;
    observed.reserve(shards.size());
    for (const DataShard& shard : shards) observed.push_back(shard.seen);
    const CutChoice choice = choose_cut(set, observed);
    result.foreign = choice.foreign;
    result.undecided = choice.undecided;
    const RecoveryCut* cut = choice.chosen ? &choice.cut : nullptr;
    for (size_t k = 0; k < shards.size(); ++k) shards[k].standing = choice.standing[k];
    place_sections(cut, shards);
    bool moved = false;
    for (size_t k = 0; k < shards.size(); ++k) {
        DataShard& shard = shards[k];
        mark_good_slices(shard, cut != nullptr ? record_in(*cut, static_cast<int32_t>(k + 1)) : nullptr);
        moved = moved || (shard.usable() && shard.place.known && !(shard.place == shard.written));
    }
    if (moved && out >= 0) {
        if (!repair_settings.plain) clear_for_kernel_copies(output);
        for (DataShard& shard : shards) {
            if (shard.usable() && shard.place.known) write_good_slices(output, shard, buffer);
        }
    }
    bool whole = true;
    for (int32_t group = 0; cut != nullptr && group < cut->plan.groups(); ++group) {
        const auto first = static_cast<size_t>(cut->plan.first_data_of(group) - 1);
        const auto count = static_cast<size_t>(cut->plan.data_count_of(group));
        const bool needed = std::any_of(shards.begin() + static_cast<std::ptrdiff_t>(first),
                                        shards.begin() + static_cast<std::ptrdiff_t>(first + count),
                                        [](const DataShard& shard) { return shard.any_bad(); });
        if (!needed) continue;
        const RecoveryGroup& recovery = cut->groups[static_cast<size_t>(group)];
        const bool placed = std::all_of(shards.begin() + static_cast<std::ptrdiff_t>(first),
                                        shards.begin() + static_cast<std::ptrdiff_t>(first + count),
                                        [](const DataShard& shard) { return shard.place.known; });
        if (!recovery.known || !placed) {
            count_unknown_group(shards, first, count, result);
            whole = false;
        } else if (!repair_group(output, recovery, shards, first, result)) {
            whole = false;
        }
    }
    if (cut == nullptr) count_unknown_group(shards, 0, shards.size(), result);
    result.whole = finish(out, cut, observed, choice.trusted_running, shards, sources, result, out_name) && whole;
    if (!result.whole) result.repaired.clear();
    return result;
}

namespace {

bool cut_could_rebuild(const RecoveryCut& cut, const std::vector<int32_t>& bad)
{
    // Only the groups that lose a section are looked at.
    std::map<int32_t, int> lost;
    for (const int32_t number : bad) {
        if (number < 1 || number > cut.plan.data_sections) return false;
        ++lost[cut.plan.group_of_data(number)];
    }
    for (const auto& [group, count] : lost) {
        const RecoveryGroup& recovery = cut.groups[static_cast<size_t>(group)];
        const auto holding = static_cast<int>(std::count_if(recovery.files.begin(), recovery.files.end(),
                                                            [](const RecoveryFile& file) { return file.usable; }));
        if (!recovery.known || count > holding) return false;
    }
    return true;
}

}  // namespace

bool could_rebuild(const RecoverySet& set, const std::vector<int32_t>& bad)
{
    // Which cut is the set's is told only once every section is read: any
    // of them may be.
    return std::any_of(set.cuts.begin(), set.cuts.end(),
                       [&bad](const RecoveryCut& cut) { return cut_could_rebuild(cut, bad); });
}
