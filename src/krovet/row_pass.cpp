#include "krovet/row_pass.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "shared/checksum.h"
#include "shared/erasure_code.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/platform.h"

ShardRecord record_of_slices(uint64_t length, std::vector<uint32_t> slices)
{
    ShardRecord record;
    record.length = length;
    for (size_t k = 0; k < slices.size(); ++k) {
        const uint64_t from = k * recovery_slice_size;
        record.crc = crc32_join(record.crc, slices[k], std::min(recovery_slice_size, length - from));
    }
    record.slices = std::move(slices);
    return record;
}

RowShape row_shape(int32_t data, int32_t recovery, uint64_t shard_length)
{
    // Blocks of 64 KiB stay in a core's cache between the reads and the
    // code; a large group reads smaller ones rather than on fewer threads.
    // On 1 GiB in the page cache (16 + 2 shards of 64 MiB) two to four
    // threads beside the copy kept up with it, blocks of 32 to 128 KiB
    // alike: three of 64 KiB take no more memory than the read-back did.
    constexpr size_t budget = size_t{16} << 20;
    constexpr size_t thread_budget = size_t{4} << 20;
    constexpr size_t largest = size_t{64} << 10;
    constexpr size_t smallest = size_t{4} << 10;
    constexpr unsigned most_threads = 3;
    const size_t shards = static_cast<size_t>(data) + static_cast<size_t>(recovery);
    RowShape shape;
    shape.block = std::clamp(thread_budget / shards / smallest * smallest, smallest, largest);
    shape.unit = (shape.block + recovery_slice_size - 1) / recovery_slice_size * recovery_slice_size;
    const uint64_t units = (shard_length + shape.unit - 1) / shape.unit;
    if (units < 2 || !platform_reads_in_parallel()) return shape;
    const size_t fit = std::max<size_t>(budget / (shards * shape.block), 1);
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    shape.threads = static_cast<unsigned>(std::min<uint64_t>({most_threads, cores, fit, units}));
    return shape;
}

namespace {

// Extends the CRCs of the slices that bytes [offset, offset + length) of
// a shard fall in, those bytes coming in order from the slice's start.
void add_to_slices(std::vector<uint32_t>& slices, uint64_t offset, const unsigned char* bytes, size_t length)
{
    while (length > 0) {
        const uint64_t within = offset % recovery_slice_size;
        const auto taken = static_cast<size_t>(std::min<uint64_t>(length, recovery_slice_size - within));
        uint32_t& crc = slices[offset / recovery_slice_size];
        crc = crc32_update(within == 0 ? 0 : crc, bytes, taken);
        offset += taken;
        bytes += taken;
        length -= taken;
    }
}

}  // namespace

RowPass::RowPass(const ErasureCode& code, int source, const std::string& source_name, std::vector<DataShardAt> data,
                 uint64_t shard_length, std::vector<RecoveryShardAt> recovery, std::atomic<uint64_t>& coded,
                 const RowShape& shape)
    : code_(code),
      source_(source),
      source_name_(source_name),
      data_(std::move(data)),
      shard_length_(shard_length),
      recovery_(std::move(recovery)),
      coded_(coded),
      shape_(shape),
      units_((shard_length + shape.unit - 1) / shape.unit)
{
    for (const DataShardAt& shard : data_) data_slices_.emplace_back(slice_count(shard.length));
    recovery_slices_.assign(recovery_.size(), std::vector<uint32_t>(slice_count(shard_length_)));
    const size_t each = (data_.size() + recovery_.size()) * shape_.block;
    const size_t buffers = std::max<size_t>(shape_.threads, 1);
    // Not zeroed: every byte coded is read or padded first.
    buffers_.reset(new unsigned char[buffers * each]);
    threads_.reserve(shape_.threads);
    for (size_t k = 0; k < shape_.threads; ++k) {
        unsigned char* buffer = buffers_.get() + k * each;
        try {
            threads_.emplace_back([this, buffer] { take_units(buffer); });
        } catch (const std::system_error&) {
            break;  // the threads started, or finish(), take every row
        }
    }
}

RowPass::~RowPass()
{
    stopping_ = true;
    join_threads();
}

void RowPass::join_threads()
{
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void RowPass::take_units(unsigned char* buffer)
{
    try {
        std::vector<unsigned char*> in(data_.size());
        std::vector<unsigned char*> out(recovery_.size());
        for (size_t j = 0; j < in.size(); ++j) in[j] = buffer + j * shape_.block;
        for (size_t r = 0; r < out.size(); ++r) out[r] = buffer + (in.size() + r) * shape_.block;
        while (!stopping_) {
            const uint64_t unit = next_unit_.fetch_add(1);
            if (unit >= units_) return;
            code_unit(unit, in.data(), out.data());
        }
    } catch (...) {
        const std::lock_guard<std::mutex> lock(failure_mutex_);
        if (!failure_) failure_ = std::current_exception();
        stopping_ = true;
    }
}

// The rows of unit `unit`, a block of every shard at a time: the data
// shards' bytes read (zeros past a shorter payload), the recovery
// shards' coded from them and written in place.
void RowPass::code_unit(uint64_t unit, unsigned char* const* in, unsigned char* const* out)
{
    const uint64_t end = std::min(shard_length_, (unit + 1) * shape_.unit);
    for (uint64_t offset = unit * shape_.unit; offset < end;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(shape_.block, end - offset));
        for (size_t j = 0; j < data_.size(); ++j) {
            const DataShardAt& shard = data_[j];
            const auto present =
                static_cast<size_t>(std::min<uint64_t>(length, shard.length - std::min(shard.length, offset)));
            if (!read_exactly_at(source_, in[j], present, shard.at + static_cast<int64_t>(offset))) {
                fail_reading(source_name_.c_str());
            }
            std::memset(in[j] + present, 0, length - present);
            add_to_slices(data_slices_[j], offset, in[j], present);
        }
        code_.encode(in, length, out);
        for (size_t r = 0; r < recovery_.size(); ++r) {
            const RecoveryShardAt& shard = recovery_[r];
            if (!write_at(shard.file, out[r], length, shard.at + static_cast<int64_t>(offset))) {
                fail_writing(shard.name.c_str());
            }
            add_to_slices(recovery_slices_[r], offset, out[r], length);
            coded_ += length;
        }
        offset += length;
    }
}

void RowPass::finish(std::vector<ShardRecord>& data, std::vector<ShardRecord>& recovery)
{
    if (threads_.empty()) take_units(buffers_.get());
    join_threads();
    if (failure_) std::rethrow_exception(failure_);
    data.clear();
    recovery.clear();
    for (size_t j = 0; j < data_.size(); ++j) data.push_back(record_of_slices(data_[j].length, std::move(data_slices_[j])));
    for (auto& slices : recovery_slices_) recovery.push_back(record_of_slices(shard_length_, std::move(slices)));
}
