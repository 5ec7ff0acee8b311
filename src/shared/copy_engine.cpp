#include "shared/copy_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/platform.h"
#include "shared/range_crc.h"
#include "shared/system_calls.h"

namespace {

// The block copy: through user space, extending `crc` when it is given.
CopyResult block_copy(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc, uint64_t& copied)
{
    while (copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, block.size()));
        const ssize_t n = read_some(in, block.data(), chunk);
        if (n < 0) return CopyResult::read_error;
        if (n == 0) break;
        if (crc != nullptr) *crc = crc32_update(*crc, block.data(), static_cast<size_t>(n));
        if (!write_all(out, block.data(), static_cast<size_t>(n))) return CopyResult::write_error;
        copied += static_cast<uint64_t>(n);
    }
    return CopyResult::ok;
}

// Splices up to `length` bytes straight into the pipe `out` (standard
// output into a pipe): one move in the kernel per round.
CopyResult splice_into_pipe(int in, int out, uint64_t length, uint64_t& copied)
{
    const uint64_t start = copied;
    while (copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, pipe_capacity));
        const ssize_t n = system_calls.splice(in, out, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copied == start && (errno == EINVAL || errno == ENOSYS)) return CopyResult::ok;
        // Which end failed is not told: a pipe whose reader went is a
        // failed write; for anything else the block copy goes on from
        // here, and tells.
        if (n < 0) return errno == EPIPE ? CopyResult::write_error : CopyResult::ok;
        if (n == 0) break;
        copied += static_cast<uint64_t>(n);
    }
    return CopyResult::ok;
}

// Splices up to `length` bytes through a pipe of our own, enlarged so that
// each round trip moves much: on ext4 this beats copy_file_range, whose
// own pipe is small. Stops early at the end of the input, or at once where
// the kernel cannot splice these files (the block copy then serves).
CopyResult splice_copy(int in, int out, uint64_t length, uint64_t& copied)
{
    struct stat target {};
    if (system_calls.stat_fd(out, &target) == 0 && S_ISFIFO(target.st_mode)) return splice_into_pipe(in, out, length, copied);
    // The kernel splices into no file that appends.
    if (writes_append(out)) return CopyResult::ok;
    int ends[2] = {-1, -1};
    if (system_calls.make_pipe(ends) != 0) return CopyResult::ok;
    const FileHandle from_pipe(ends[0]);
    const FileHandle into_pipe(ends[1]);
    const uint64_t start = copied;
    while (copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, pipe_capacity));
        const ssize_t n = system_calls.splice(in, into_pipe.fd(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copied == start && (errno == EINVAL || errno == ENOSYS)) return CopyResult::ok;
        if (n < 0) return CopyResult::read_error;
        if (n == 0) break;
        for (ssize_t moved = 0; moved < n;) {
            const ssize_t m = system_calls.splice(from_pipe.fd(), out, static_cast<size_t>(n - moved));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return CopyResult::write_error;
            moved += m;
        }
        copied += static_cast<uint64_t>(n);
    }
    return CopyResult::ok;
}

// Copies `length` bytes of data at the current positions; `copied` tells
// how many, fewer only when the input ends sooner. Where the file system
// can share blocks and both positions are block-aligned, copy_file_range
// may make the copy almost free; then splicing; the block copy last.
CopyResult copy_data(int in, int out, uint64_t length, CopyBlock block, bool may_share, uint64_t& copied)
{
    copied = 0;
    while (may_share && copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, uint64_t{1} << 30));
        const ssize_t n = system_calls.copy_file_range(in, out, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<uint64_t>(n);
    }
    const CopyResult result = splice_copy(in, out, length, copied);
    if (result != CopyResult::ok) return result;
    return block_copy(in, out, length, block, nullptr, copied);
}

// Where the data after `here` begins and where it ends, as the file's hole
// map tells; without a map everything is data.
struct Extent {
    off_t data;
    off_t hole;
};

bool probe_extent(int in, off_t here, off_t end, Extent& extent)
{
    off_t data = system_calls.seek(in, here, seek_data);
    if (data < 0 && errno == ENXIO) {
        // Only a hole up to the end, unless the file has shrunk meanwhile:
        // then there is nothing more to copy, and no hole to invent.
        struct stat now {};
        if (system_calls.stat_fd(in, &now) != 0) return false;
        if (now.st_size <= here) return false;
        data = std::min<off_t>(now.st_size, end);
    } else if (data < 0) {
        data = here;
    }
    off_t hole = system_calls.seek(in, std::max(data, here), seek_hole);
    if (hole < 0) hole = end;
    extent = Extent{std::min(data, end), std::min(std::max(hole, data + 1), end)};
    return true;
}

// Holes are left as holes only in a regular file written where it is
// positioned; into a pipe, or a file that takes every write at its end,
// they go as the zeros they read as.
bool output_keeps_holes(int out)
{
    struct stat info {};
    return system_calls.stat_fd(out, &info) == 0 && S_ISREG(info.st_mode) && !writes_append(out);
}

bool positions_aligned(int in, int out)
{
    const off_t a = system_calls.seek(in, 0, SEEK_CUR);
    const off_t b = system_calls.seek(out, 0, SEEK_CUR);
    return a >= 0 && b >= 0 && a % 4096 == 0 && b % 4096 == 0;
}

// Copies the range [start, end) of a regular file, whose position is at
// `start`. A hole is skipped, leaving a hole in the output, so a sparse
// section costs no time or disk; a file without holes is copied without
// probing for them, into blocks reserved ahead. The input's position
// follows the bytes copied.
CopyResult copy_range(int in, int out, const struct stat& info, off_t start, off_t end, CopyBlock block,
                      uint64_t& done)
{
    const bool sparse = may_have_holes(info) && output_keeps_holes(out);
    const bool may_share = system_calls.shares_blocks(out) && positions_aligned(in, out);
    if (!sparse && !may_share) {
        const off_t at = system_calls.seek(out, 0, SEEK_CUR);
        // Only a reservation: the copy goes on without it.
        if (at >= 0) (void)system_calls.reserve(out, at, end - start);
    }
    off_t here = start;
    while (here < end) {
        Extent extent{here, end};
        if (sparse) {
            if (!probe_extent(in, here, end, extent)) break;
            // The probes moved the position: back to the bytes copied so far.
            if (!seek_to(in, here)) return CopyResult::read_error;
        }
        if (extent.data > here) {
            if (system_calls.seek(out, extent.data - here, SEEK_CUR) < 0) return CopyResult::write_error;
            here = extent.data;
            if (!seek_to(in, here)) return CopyResult::read_error;
            continue;
        }
        uint64_t copied = 0;
        const CopyResult result = copy_data(in, out, static_cast<uint64_t>(extent.hole - here), block, may_share, copied);
        here += static_cast<off_t>(copied);
        if (result != CopyResult::ok) return result;
        if (here < extent.hole) break;  // shrunk while copied
    }
    done = static_cast<uint64_t>(here - start);
    return CopyResult::ok;
}

// A hole skipped at the end of the output still counts towards its size.
bool settle_output_size(int out)
{
    if (!output_keeps_holes(out)) return true;
    const off_t end = system_calls.seek(out, 0, SEEK_CUR);
    struct stat info {};
    if (end < 0 || system_calls.stat_fd(out, &info) != 0) return false;
    return info.st_size >= end || system_calls.truncate(out, end) == 0;
}

// Copies up to `wanted` bytes; `copied` tells how many were. A regular file
// is copied in the kernel while its size, as seen at the start, lasts; the
// block copy takes whatever is left (all of it for other file kinds, or
// bytes past that size). With `crc`, a range larger than the block has its
// CRC read beside the kernel copy, in slices on threads of their own;
// anything smaller passes through the block.
CopyResult copy_up_to(int in, int out, uint64_t wanted, CopyBlock block, uint32_t* crc, uint64_t& copied)
{
    copied = 0;
    struct stat info {};
    if (system_calls.stat_fd(in, &info) != 0) return CopyResult::read_error;
    const off_t start = system_calls.seek(in, 0, SEEK_CUR);
    if (start < 0) return CopyResult::read_error;
    CopyResult result = CopyResult::ok;
    if (S_ISREG(info.st_mode) && start < info.st_size) {
        const off_t end = start + static_cast<off_t>(std::min(wanted, static_cast<uint64_t>(info.st_size - start)));
        if (crc == nullptr) {
            result = copy_range(in, out, info, start, end, block, copied);
        } else if (static_cast<uint64_t>(end - start) > block.size() && platform_has_kernel_copy()) {
            RangeCrc beside(in, start, end);
            result = copy_range(in, out, info, start, end, block, copied);
            uint32_t range_crc = 0;
            if (!beside.result(range_crc) && result == CopyResult::ok) result = CopyResult::read_error;
            *crc = crc32_join(*crc, range_crc, static_cast<uint64_t>(end - start));
            // A copy cut short is a changed file: its CRC no longer matters.
        }
    }
    if (result != CopyResult::ok) return result;
    result = block_copy(in, out, wanted, block, crc, copied);
    if (result != CopyResult::ok) return result;
    return settle_output_size(out) ? CopyResult::ok : CopyResult::write_error;
}

// The CRC of a regular file's bytes from its position to its size, when
// they are more than `block_size`, read in slices on several threads; the
// position then moves past them, and their count is returned. 0, with
// nothing read and the position kept, where they are fewer, the platform
// cannot read so, or any of them cannot be read: the plain read then
// tells what there is.
int64_t read_in_slices(int in, size_t block_size, uint32_t& crc)
{
    if (!platform_reads_in_parallel()) return 0;
    struct stat info {};
    if (system_calls.stat_fd(in, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    const off_t start = system_calls.seek(in, 0, SEEK_CUR);
    if (start < 0 || info.st_size - start <= static_cast<off_t>(block_size)) return 0;
    uint32_t range_crc = 0;
    if (!crc_of_range(in, start, info.st_size, range_crc) || !seek_to(in, info.st_size)) return 0;
    const auto length = static_cast<uint64_t>(info.st_size - start);
    crc = crc32_join(crc, range_crc, length);
    return static_cast<int64_t>(length);
}

}  // namespace

CopyResult copy_to_end(int in, int out, CopyBlock block, uint32_t* crc)
{
    struct stat before {};
    if (system_calls.stat_fd(in, &before) != 0) return CopyResult::read_error;
    const off_t start = system_calls.seek(in, 0, SEEK_CUR);
    if (start < 0) return CopyResult::read_error;
    uint64_t copied = 0;
    const CopyResult result = copy_up_to(in, out, UINT64_MAX, block, crc, copied);
    if (result != CopyResult::ok || !S_ISREG(before.st_mode)) return result;
    struct stat after {};
    if (system_calls.stat_fd(in, &after) != 0) return CopyResult::read_error;
    const auto expected = static_cast<uint64_t>(std::max<off_t>(before.st_size - start, 0));
    return after.st_size == before.st_size && copied == expected ? CopyResult::ok : CopyResult::input_changed;
}

namespace {

void fail_on(CopyResult result, const char* in_name, const char* out_name)
{
    switch (result) {
    case CopyResult::ok:
        return;
    case CopyResult::read_error:
    case CopyResult::input_changed:
        fail_reading(in_name);
    case CopyResult::write_error:
        fail_writing(out_name);
    }
}

}  // namespace

void copy_to_end_or_fail(int in, int out, CopyBlock block, const char* in_name, const char* out_name, uint32_t* crc)
{
    fail_on(copy_to_end(in, out, block, crc), in_name, out_name);
}

void copy_exactly_or_fail(int in, int out, uint64_t length, CopyBlock block, const char* in_name, const char* out_name)
{
    fail_on(copy_exactly(in, out, length, block), in_name, out_name);
}

CopyResult copy_exactly(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc)
{
    uint64_t copied = 0;
    const CopyResult result = copy_up_to(in, out, length, block, crc, copied);
    if (result == CopyResult::ok && copied < length) return CopyResult::read_error;
    return result;
}

int64_t read_to_end(int in, CopyBlock block, uint32_t* crc, const BlockVisitor& each)
{
    // Only the CRC is wanted: a large file is read on several threads, and
    // the loop below reads whatever follows (a file grown meanwhile).
    int64_t total = crc != nullptr && !each ? read_in_slices(in, block.size(), *crc) : 0;
    for (;;) {
        const ssize_t n = read_some(in, block.data(), block.size());
        if (n < 0) return -1;
        if (n == 0) return total;
        if (crc != nullptr) *crc = crc32_update(*crc, block.data(), static_cast<size_t>(n));
        if (each) each(block.data(), static_cast<size_t>(n));
        total += n;
    }
}
