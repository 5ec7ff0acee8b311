/*
 * Checks that two buffering writers, a plain one and one that writes on its own thread, put bytes
 * into a file unchanged and in order, and that one failed write ends the output. The tests write
 * into a scratch directory and read the file back. To count writes or make them fail, a test swaps
 * the write entry of the system call table through ScopedCalls. The counters are shared by the
 * whole process, so a test sets them to zero before use.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/write_gatherer.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"

namespace {

const size_t MiB = size_t{1} << 20;

// Bytes that tell their own position, so that any reordering shows.
std::string counting_bytes(size_t size, char salt)
{
    std::string bytes(size, '\0');
    // The pattern repeats after 251 bytes, a prime, so blocks swapped at power-of-two offsets do
    // not match. With salt 0 the bytes run 0, 7, 14 and so on.
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 7 + static_cast<size_t>(salt)) % 251);
    return bytes;
}

TEST(GatheredOutput, KeepsTheOrderOfSmallAndLargePieces)
{
    ScratchDir dir;
    FileHandle out = create_new(dir.at("out").c_str());
    ASSERT_TRUE(out.is_open());
    std::string expected;
    GatheredOutput gathered(out.fd());
    // Small pieces, one that overflows what is gathered, one larger than
    // the whole buffer, and small pieces again.
    for (const size_t size : {size_t{0}, size_t{10}, size_t{5000}, MiB - 100, 3 * MiB, size_t{1}, size_t{77}}) {
        // The salt is the low byte of the length so far, which gives most pieces a different
        // start.
        const std::string piece = counting_bytes(size, static_cast<char>(expected.size()));
        ASSERT_TRUE(gathered.append(piece.data(), piece.size()));
        expected += piece;
    }
    ASSERT_TRUE(gathered.flush());
    EXPECT_TRUE(dir.read("out") == expected);
}

int writes_made = 0;

TEST(GatheredOutput, WritesNothingMoreAfterAFailedWrite)
{
    ScratchDir dir;
    FileHandle out = create_new(dir.at("out").c_str());
    ASSERT_TRUE(out.is_open());
    GatheredOutput gathered(out.fd());
    ASSERT_TRUE(gathered.append("first", 5));
    // Declared after `gathered`, so the real calls are back before `gathered` is destroyed.
    ScopedCalls calls;
    // The lambda captures nothing, hence the counter at namespace scope.
    calls->write = [](int, const void*, size_t) -> ssize_t {
        ++writes_made;
        errno = ENOSPC;
        return -1;
    };
    writes_made = 0;
    EXPECT_FALSE(gathered.flush());
    EXPECT_FALSE(gathered.append("second", 6));
    EXPECT_FALSE(gathered.flush());
    EXPECT_EQ(writes_made, 1);
    // With a working write the flush must still fail: the object remembers the failure, and the
    // five gathered bytes stay unwritten.
    calls->write = ::write;
    EXPECT_FALSE(gathered.flush());
    EXPECT_EQ(dir.read("out"), "");
}

// ---- written on a thread of its own ----

std::atomic<int> threaded_writes{0};

ssize_t counted_write(int fd, const void* data, size_t size)
{
    ++threaded_writes;
    return ::write(fd, data, size);
}

ssize_t failed_write(int, const void*, size_t)
{
    ++threaded_writes;
    errno = ENOSPC;
    return -1;
}

TEST(ThreadedGatheredOutput, WritesEveryByteInOrderAcrossHandOvers)
{
    ScratchDir dir;
    FileHandle out = create_new(dir.at("out").c_str());
    ASSERT_TRUE(out.is_open());
    const std::string expected = counting_bytes(3 * MiB + 12345, 'x');
    ScopedCalls calls;
    calls->write = counted_write;
    threaded_writes = 0;
    {
        ThreadedGatheredOutput gathered(out.fd(), "out");
        // Line by line and in large runs by turns, as the decoder fills it.
        size_t done = 0;
        for (size_t turn = 0; done < expected.size(); ++turn) {
            size_t size = 45 + turn % 20;
            unsigned char* space = nullptr;
            if (turn % 50 == 0) {
                // `size` goes in by reference and comes back as the space on offer, then is capped
                // at 70000 bytes plus the turn.
                space = gathered.free_space(size);
                size = std::min(size, size_t{70000} + turn);
            } else {
                // No size is reported here, so the test relies on room for at least 64 bytes, the
                // longest line (45 + 19).
                space = gathered.room();
            }
            size = std::min(size, expected.size() - done);
            std::memcpy(space, expected.data() + done, size);
            gathered.commit(size);
            done += size;
        }
        // The file is read right after this, so flush may return only once the bytes are written.
        gathered.flush();
        EXPECT_TRUE(dir.read("out") == expected);
    }
    EXPECT_GE(threaded_writes.load(), 4);  // a write for each full block and the rest
}

TEST(ThreadedGatheredOutput, AFailedWriteEndsTheRunAtTheNextHandOver)
{
    ScratchDir dir;
    FileHandle out = create_new(dir.at("out").c_str());
    ASSERT_TRUE(out.is_open());
    ScopedCalls calls;
    calls->write = failed_write;
    threaded_writes = 0;
    // Declared after `calls`, so it is destroyed first, while the failing write is still in place.
    ThreadedGatheredOutput gathered(out.fd(), "decoded.bin");
    // Takes all the space offered, so one call leaves the current block full.
    const auto fill_block = [&] {
        size_t size = 0;
        unsigned char* space = gathered.free_space(size);
        std::memset(space, 'a', size);
        gathered.commit(size);
    };
    fill_block();
    fill_block();  // hands the first block over; its write fails meanwhile
    try {
        fill_block();  // waits for that write
        ADD_FAILURE() << "a failed write went unreported";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.status, 1);
        EXPECT_EQ(failure.message, "\nError writing file : decoded.bin\n");
    }
    EXPECT_EQ(threaded_writes.load(), 1);  // nothing after the failed block was written
    EXPECT_EQ(dir.read("out"), "");
}

}  // namespace
