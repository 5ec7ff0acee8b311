#include "shared/range_crc.h"

#include <algorithm>
#include <system_error>

#include "shared/checksum.h"
#include "shared/file_ops.h"
#include "shared/platform.h"

// Measured on 1 GiB in the page cache: one thread reads and sums it in
// 0.09 s, two in 0.05, four in 0.025, eight in 0.013; rebuilding 8
// sections on XFS, where the copy is all but free, took 64, 37, 29 and 28
// ms. Four, then: beside the copy on ext4 more gain nothing. Slices of
// 8 MiB keep them all busy on a section of 32 MiB and up and let a thread
// the machine holds back be caught up by the others; buffers of 128 KiB
// read as fast as larger ones and stay in the core's own cache.
CrcSlicing section_crc_slicing()
{
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return CrcSlicing{uint64_t{8} << 20, std::min(4U, cores), size_t{128} << 10};
}

bool ranges_read_on_threads()
{
    return platform_reads_in_parallel();
}

RangeCrc::RangeCrc(int fd, int64_t start, int64_t end, const CrcSlicing& slicing)
    : fd_(fd), start_(start), end_(std::max(start, end)), slicing_(slicing)
{
    slicing_.slice_size = std::max<uint64_t>(slicing_.slice_size, 1);
    slicing_.buffer_size = std::max<size_t>(slicing_.buffer_size, 1);
    const auto length = static_cast<uint64_t>(end_ - start_);
    slice_crcs_.resize(length / slicing_.slice_size + (length % slicing_.slice_size != 0 ? 1 : 0));
    const uint64_t wanted =
        ranges_read_on_threads() ? std::min<uint64_t>(slicing_.threads, slice_crcs_.size()) : 0;
    // Taken by the calling thread, so that once freed they serve its later
    // allocations instead of staying in a thread's own heap; not zeroed, as
    // only the bytes a read filled are used.
    const size_t buffers = std::max<size_t>(static_cast<size_t>(wanted), 1);
    buffers_.reset(new unsigned char[buffers * slicing_.buffer_size]);
    threads_.reserve(static_cast<size_t>(wanted));
    for (size_t k = 0; k < wanted; ++k) {
        unsigned char* buffer = buffers_.get() + k * slicing_.buffer_size;
        try {
            threads_.emplace_back([this, buffer] { sum_slices(buffer); });
        } catch (const std::system_error&) {
            break;  // the threads started take every slice between them
        }
    }
}

RangeCrc::~RangeCrc()
{
    // Without a call to result() nobody waits for the CRC: the threads
    // stop after the slice they are reading.
    failed_ = true;
    join_threads();
}

void RangeCrc::join_threads()
{
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

bool RangeCrc::result(uint32_t& crc)
{
    if (threads_.empty()) sum_slices(buffers_.get());
    join_threads();
    crc = 0;
    if (failed_) return false;
    for (size_t k = 0; k < slice_crcs_.size(); ++k) {
        const auto from = static_cast<uint64_t>(start_) + k * slicing_.slice_size;
        const uint64_t length = std::min(slicing_.slice_size, static_cast<uint64_t>(end_) - from);
        crc = crc32_join(crc, slice_crcs_[k], length);
    }
    return true;
}

void RangeCrc::sum_slices(unsigned char* buffer)
{
    while (!failed_) {
        const uint64_t slice = next_slice_.fetch_add(1);
        if (slice >= slice_crcs_.size()) return;
        if (!sum_slice(slice, buffer)) failed_ = true;
    }
}

// Through a buffer of its own: mapping windows of the page cache instead
// measured no faster, and each unmap interrupts the copying thread to flush
// its address translations.
bool RangeCrc::sum_slice(uint64_t slice, unsigned char* buffer)
{
    const int64_t from = start_ + static_cast<int64_t>(slice * slicing_.slice_size);
    const int64_t to = std::min(end_, from + static_cast<int64_t>(slicing_.slice_size));
    uint32_t crc = 0;
    for (int64_t at = from; at < to;) {
        const auto chunk = static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(slicing_.buffer_size)));
        const ssize_t n = read_at(fd_, buffer, chunk, at);
        if (n <= 0) return false;  // an error, or the file ends inside the range
        crc = crc32_update(crc, buffer, static_cast<size_t>(n));
        at += n;
    }
    slice_crcs_[slice] = crc;
    return true;
}

bool crc_of_range(int fd, int64_t start, int64_t end, uint32_t& crc, const CrcSlicing& slicing)
{
    RangeCrc range(fd, start, end, slicing);
    return range.result(crc);
}
