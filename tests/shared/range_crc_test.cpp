/*
 * Checks that the CRC of a byte range, read slice by slice on a given number of threads, equals
 * what one pass of crc32_update gives over the same bytes. The tests write pseudo-random bytes to
 * a temporary file, run crc_of_range or a RangeCrc on its descriptor and compare with the copy in
 * memory. Read errors, short reads and the thread that reads are brought about or observed by
 * replacing the pread entry of ScopedCalls before the range starts. Two of the replacements share
 * namespace-level variables with their tests, which set these before each run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/checksum.h"
#include "shared/range_crc.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

// Slices of 1000 bytes read through buffers of 300: every slice takes
// several reads, the last of them short.
constexpr uint64_t slice = 1000;
// A full slice is read as 300 + 300 + 300 + 100 bytes. The thread test counts on these four reads
// per slice.
constexpr size_t buffer = 300;

CrcSlicing slicing_with(unsigned threads)
{
    return CrcSlicing{slice, threads, buffer};
}

const std::string& file_bytes()
{
    // Built once, on first use, from a generator with a fixed seed. The 9057 bytes leave a tenth
    // slice of only 57 bytes when a range covers the whole file.
    static const std::string bytes = [] {
        std::mt19937 generator(20);
        return fixtures::random_bytes(9 * slice + 57, generator);
    }();
    return bytes;
}

// The reference value. It checks no bounds, so start + length must lie within bytes.
uint32_t one_thread_crc(const std::string& bytes, uint64_t start, uint64_t length)
{
    return crc32_update(0, bytes.data() + start, length);
}

struct Range {
    uint64_t start;
    uint64_t length;
};

// Every length around a slice boundary, from the file's start and from
// inside it.
std::vector<Range> ranges()
{
    std::vector<Range> found;
    // The furthest range ends at 999 + 8000 = 8999, inside the 9057 bytes of file_bytes(), so the
    // reference never reads past the string.
    for (const uint64_t start : {uint64_t{0}, uint64_t{37}, slice - 1}) {
        for (const uint64_t length : {uint64_t{0}, uint64_t{1}, slice - 1, slice, slice + 1, 2 * slice - 1, 2 * slice,
                                      2 * slice + 1, 7 * slice - 1, 7 * slice, 7 * slice + 1, 8 * slice}) {
            found.push_back({start, length});
        }
    }
    return found;
}

TEST(RangeCrc, EverySlicingGivesTheOneThreadCrc)
{
    const TempFile file(file_bytes());
    for (const unsigned threads : {0U, 1U, 2U, 4U, 8U, 64U}) {
        for (const Range& range : ranges()) {
            // A value other than 0 shows that crc_of_range sets its output instead of extending
            // what it finds there. For a length of 0 the result must be 0.
            uint32_t crc = 0xdeadbeef;
            const auto end = static_cast<int64_t>(range.start + range.length);
            EXPECT_TRUE(crc_of_range(file.fd(), static_cast<int64_t>(range.start), end, crc, slicing_with(threads)));
            EXPECT_EQ(crc, one_thread_crc(file_bytes(), range.start, range.length))
                << threads << " threads, from " << range.start << ", " << range.length << " bytes";
        }
    }
}

TEST(RangeCrc, TheSectionSlicingGivesTheOneThreadCrcAroundItsSlices)
{
    const CrcSlicing sections = section_crc_slicing();
    ASSERT_GE(sections.threads, 1U);
    // hardware_concurrency() may return 0 when the number is not known, so the bound is held at 1
    // or more.
    ASSERT_LE(sections.threads, std::max(1U, std::thread::hardware_concurrency()));
    ASSERT_LT(sections.threads * sections.buffer_size, size_t{2} << 20);  // a run's memory stays small
    std::mt19937 generator(21);
    const uint64_t size = 3 * sections.slice_size + 5;
    const std::string bytes = fixtures::random_bytes(size, generator);
    const TempFile file(bytes);
    for (const Range range : {Range{0, sections.slice_size - 1}, Range{0, sections.slice_size},
                              Range{1, sections.slice_size}, Range{3, 2 * sections.slice_size + 1}, Range{0, size}}) {
        uint32_t crc = 0;
        const auto end = static_cast<int64_t>(range.start + range.length);
        EXPECT_TRUE(crc_of_range(file.fd(), static_cast<int64_t>(range.start), end, crc));
        EXPECT_EQ(crc, one_thread_crc(bytes, range.start, range.length)) << range.start << ", " << range.length;
    }
}

// Reads of the slice that holds this offset fail; every other read is the file's.
std::atomic<off_t> failing_offset = 0;

ssize_t pread_failing_in_one_slice(int fd, void* data, size_t size, off_t offset)
{
    const off_t bad = failing_offset;
    // Integer division finds the slice: with bad at 5999, reads at offsets 5000 to 5999 fail,
    // since both quotients are 5. This matches the slices of the range only because the test
    // starts it at offset 0.
    if (offset / static_cast<off_t>(slice) == bad / static_cast<off_t>(slice)) {
        errno = EIO;
        return -1;
    }
    return ::pread(fd, data, size, offset);
}

TEST(RangeCrc, AReadErrorInAnySliceFailsTheWholeRange)
{
    const TempFile file(file_bytes());
    for (const unsigned threads : {0U, 1U, 4U}) {
        // The first slice, the start of the second, the last byte of the sixth, and the short
        // tenth slice.
        for (const off_t bad : {off_t{0}, off_t{slice}, off_t{5 * slice + 999}, off_t{9 * slice}}) {
            ScopedCalls calls;
            calls->pread = pread_failing_in_one_slice;
            // Set before the range is read. Threads other than this one may load it, hence the
            // atomic.
            failing_offset = bad;
            uint32_t crc = 0;
            EXPECT_FALSE(crc_of_range(file.fd(), 0, static_cast<int64_t>(file_bytes().size()), crc,
                                      slicing_with(threads)))
                << threads << " threads, failing at " << bad;
        }
    }
}

TEST(RangeCrc, AFileShorterThanTheRangeFailsIt)
{
    const TempFile file(file_bytes());
    const auto size = static_cast<int64_t>(file_bytes().size());
    for (const unsigned threads : {0U, 4U}) {
        for (const int64_t end : {size + 1, size + static_cast<int64_t>(slice), 20 * static_cast<int64_t>(slice)}) {
            uint32_t crc = 0;
            EXPECT_FALSE(crc_of_range(file.fd(), 0, end, crc, slicing_with(threads))) << threads << ", " << end;
            // This range starts where the file ends, so not even its first byte can be read.
            EXPECT_FALSE(crc_of_range(file.fd(), size, end, crc, slicing_with(threads))) << threads << ", " << end;
        }
    }
}

// Reads that return a few bytes at a time, as a pipe or a slow disk may.
ssize_t pread_few(int fd, void* data, size_t size, off_t offset)
{
    // The smaller of the two sizes is taken so that a request for fewer than 7 bytes is not
    // overrun. At the end of the file pread still returns 0.
    return ::pread(fd, data, std::min<size_t>(size, 7), offset);
}

TEST(RangeCrc, ShortReadsGiveTheSameCrc)
{
    const TempFile file(file_bytes());
    ScopedCalls calls;
    calls->pread = pread_few;
    for (const unsigned threads : {0U, 4U}) {
        uint32_t crc = 0;
        EXPECT_TRUE(crc_of_range(file.fd(), 5, 3 * slice + 1, crc, slicing_with(threads)));
        // The call above takes an end, not a length: from 5 up to 3001 are 2996 bytes, which is 3
        // * slice - 4.
        EXPECT_EQ(crc, one_thread_crc(file_bytes(), 5, 3 * slice - 4)) << threads;
    }
}

// Which threads read.
std::atomic<int> reads_on_caller = 0;
std::atomic<int> reads_elsewhere = 0;
// Not atomic: the test writes it before it makes the RangeCrc, so the start of any thread orders
// the write before that thread's reads.
std::thread::id caller;

ssize_t pread_noting_thread(int fd, void* data, size_t size, off_t offset)
{
    // The conditional yields one of the two atomics itself, not a copy, so the increment lands in
    // the chosen counter.
    ++(std::this_thread::get_id() == caller ? reads_on_caller : reads_elsewhere);
    return ::pread(fd, data, size, offset);
}

TEST(RangeCrc, ReadsOnThreadsOfItsOwnBesideTheCaller)
{
    const TempFile file(file_bytes());
    ScopedCalls calls;
    calls->pread = pread_noting_thread;
    caller = std::this_thread::get_id();
    for (const unsigned threads : {0U, 1U, 4U}) {
        reads_on_caller = 0;
        reads_elsewhere = 0;
        RangeCrc range(file.fd(), 0, 4 * slice, slicing_with(threads));
        uint32_t crc = 0;
        EXPECT_TRUE(range.result(crc));
        EXPECT_EQ(crc, one_thread_crc(file_bytes(), 0, 4 * slice));
        // 4 slices of 4 reads each, all on one side.
        EXPECT_EQ(reads_on_caller, threads == 0 ? 16 : 0) << threads;
        // One thread already moves all 16 reads off the caller, so the thread count does not
        // include the caller.
        EXPECT_EQ(reads_elsewhere, threads == 0 ? 0 : 16) << threads;
    }
}

// A thread still joinable when dropped would end the process.
TEST(RangeCrc, DroppedUnreadItJoinsItsThreads)
{
    const TempFile file(file_bytes());
    for (const unsigned threads : {1U, 4U}) {
        // Destroyed at the end of each pass without a call to result(). The file is declared
        // outside the loop, so its descriptor stays open until the threads are joined.
        const RangeCrc range(file.fd(), 0, static_cast<int64_t>(file_bytes().size()), slicing_with(threads));
    }
}

}  // namespace
