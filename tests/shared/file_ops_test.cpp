/*
 * Checks the shared file helpers on real temporary files and directories, with single system calls
 * swapped for fakes where a test needs a fault that a healthy disk seldom gives. A fake is set in
 * the table reached through a ScopedCalls object, and the helper under test then runs into it. The
 * interrupting fakes share the counter calls_made, so a test that uses one sets it to zero first.
 * The remaining tests use real links, FIFOs and directories to pin down which kinds of file each
 * helper accepts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "shared/failure.h"
#include "shared/file_ops.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

// ---- short and interrupted reads and writes ----

int calls_made = 0;

// Odd calls fail with EINTR and even ones move at most 3 bytes. Ten bytes therefore need at least
// four transfers, each after an interruption, so a caller that gives up on either condition comes
// back short.
ssize_t read_three_with_interruptions(int fd, void* buffer, size_t size)
{
    if (++calls_made % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::read(fd, buffer, std::min<size_t>(size, 3));
}

// Same pattern with 2 bytes at most: the 12 bytes written below need at least six successful
// calls.
ssize_t write_two_with_interruptions(int fd, const void* data, size_t size)
{
    if (++calls_made % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::write(fd, data, std::min<size_t>(size, 2));
}

TEST(ReadFully, GathersShortAndInterruptedReads)
{
    const TempFile file("0123456789abcdef");
    ScopedCalls calls;
    calls->read = read_three_with_interruptions;
    // From zero, the first call is an interrupted one, whichever test ran before.
    calls_made = 0;
    char buffer[32] = {};
    EXPECT_EQ(read_fully(file.fd(), buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    // The descriptor's position carries over from the first call, so 16 - 10 = 6 bytes remain. A
    // count below the size asked for is the end of the file, not an error.
    EXPECT_EQ(read_fully(file.fd(), buffer, sizeof buffer), 6);  // the rest, then the end
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

// The offset goes through unchanged, so the caller must move it on by what it has got; otherwise
// each piece would repeat the first 3 bytes.
ssize_t pread_three_with_interruptions(int fd, void* buffer, size_t size, off_t offset)
{
    if (++calls_made % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::pread(fd, buffer, std::min<size_t>(size, 3), offset);
}

TEST(ReadExactlyAt, GathersShortReadsAndRefusesAFileThatEndsSooner)
{
    const TempFile file("0123456789abcdef");
    ScopedCalls calls;
    calls->pread = pread_three_with_interruptions;
    calls_made = 0;
    char buffer[32] = {};
    EXPECT_TRUE(read_exactly_at(file.fd(), buffer, 10, 4));
    EXPECT_EQ(std::string(buffer, 10), "456789abcd");
    EXPECT_FALSE(read_exactly_at(file.fd(), buffer, 8, 10));  // 6 bytes there
    // Asking for nothing succeeds even at offset 99 of a 16-byte file, since no byte can be
    // missing.
    EXPECT_TRUE(read_exactly_at(file.fd(), buffer, 0, 99));
}

TEST(WriteAll, FinishesShortAndInterruptedWrites)
{
    ScratchDir dir;
    FileHandle out = create_new(dir.at("out").c_str());
    ASSERT_TRUE(out.is_open());
    ScopedCalls calls;
    calls->write = write_two_with_interruptions;
    calls_made = 0;
    EXPECT_TRUE(write_all(out.fd(), "hello, world", 12));
    EXPECT_TRUE(out.close());
    EXPECT_EQ(dir.read("out"), "hello, world");
}

TEST(WriteAll, AWriteThatTakesNothingIsAFullDisk)
{
    ScopedCalls calls;
    // Returns 0 without setting errno. A writer that merely retried the remainder would loop here
    // for good.
    calls->write = [](int, const void*, size_t) -> ssize_t { return 0; };
    // Cleared so that the ENOSPC seen below can only have been set during write_all.
    errno = 0;
    EXPECT_FALSE(write_all(1, "x", 1));
    EXPECT_EQ(errno, ENOSPC);
}

TEST(FileHandle, AFailedCloseIsReported)
{
    const TempFile file("x");
    // A duplicate gives the handle a descriptor of its own to close, apart from the one the
    // temporary file holds.
    FileHandle handle(::dup(file.fd()));
    ASSERT_TRUE(handle.is_open());
    const int fd = handle.fd();
    ScopedCalls calls;
    // Really closes the descriptor, then reports an error. Closing the same number again would be
    // wrong, as it may by then belong to another file.
    calls->close = [](int descriptor) {
        ::close(descriptor);
        errno = EIO;
        return -1;
    };
    EXPECT_FALSE(handle.close());
    EXPECT_FALSE(handle.is_open());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed all the same
    // True also shows that the fake was not called again, for it would have failed.
    EXPECT_TRUE(handle.close());          // nothing left to close
}

// ---- creating ----

TEST(ClaimOutputName, HoldsOnlyARegularFileNoOtherRunHoldsAndLeavesItAsItWas)
{
    ScratchDir dir;
    FileHandle standing;
    // A free name is a success with no handle, and claiming it must not create the file.
    EXPECT_EQ(claim_output_name(dir.at("absent").c_str(), standing), CreateResult::ok);
    EXPECT_FALSE(standing.is_open());
    EXPECT_FALSE(dir.exists("absent"));

    dir.write("old", "older contents");
    ASSERT_EQ(claim_output_name(dir.at("old").c_str(), standing), CreateResult::ok);
    EXPECT_TRUE(standing.is_open());
    EXPECT_EQ(dir.read("old"), "older contents");
    FileHandle second;
    // Both claims come from this one process, so the hold goes with the open handle and not with
    // the process.
    EXPECT_EQ(claim_output_name(dir.at("old").c_str(), second), CreateResult::busy);
    EXPECT_FALSE(second.is_open());
    // The first link leads to a file that is held, yet the answer is not_regular and not busy: the
    // link itself is judged, not its target.
    for (const char* link : {"link", "dangling"}) {
        ASSERT_EQ(::symlink(dir.at(std::strcmp(link, "link") == 0 ? "old" : "nothing").c_str(), dir.at(link).c_str()), 0);
        EXPECT_EQ(claim_output_name(dir.at(link).c_str(), second), CreateResult::not_regular) << link;
    }
    // Opening a FIFO can wait for its other end, so the claim has to answer without blocking.
    ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0644), 0);
    EXPECT_EQ(claim_output_name(dir.at("fifo").c_str(), second), CreateResult::not_regular);
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(dir.exists("nothing"));
}

}  // namespace

namespace {

// Looked at by name only, through links: what the section loop may open
// ahead without anyone seeing it opened.
TEST(NamesRegularFile, OnlyARegularFileThroughAnyLinks)
{
    ScratchDir dir;
    dir.write("file", "x");
    dir.make_dir("directory");
    ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0644), 0);
    // Relative targets resolve from the directory of the link, so these work whatever the current
    // directory is.
    ASSERT_EQ(::symlink("file", dir.at("link").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", dir.at("link to fifo").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir.at("dangling").c_str()), 0);
    EXPECT_TRUE(names_regular_file(dir.at("file").c_str()));
    EXPECT_TRUE(names_regular_file(dir.at("link").c_str()));
    for (const char* other : {"directory", "fifo", "link to fifo", "dangling", "missing"}) {
        EXPECT_FALSE(names_regular_file(dir.at(other).c_str())) << other;
    }
    EXPECT_FALSE(names_regular_file("/dev/null"));
}

}  // namespace

namespace {

// A file to read as a section: opened only where it is a regular file;
// out of descriptors the run fails reading it, never takes it for missing.
TEST(OpenToRead, RegularMissingOtherKindOrAFailure)
{
    ScratchDir dir;
    dir.write("A.001", "payload");
    dir.make_dir("A.002");
    struct Case {
        const char* title;
        std::string name;
        Opened expected;
    };
    for (const Case& c : {Case{"a regular file", dir.at("A.001"), Opened::regular},
                          Case{"nothing there", dir.at("A.003"), Opened::missing},
                          Case{"a folder", dir.at("A.002"), Opened::other_kind}}) {
        FileHandle file;
        FileInfo info;
        EXPECT_EQ(open_to_read(c.name.c_str(), file, info), c.expected) << c.title;
        // A folder exists but must leave the handle closed, just as a missing name does.
        EXPECT_EQ(file.is_open(), c.expected == Opened::regular) << c.title;
        if (c.expected == Opened::regular) {
            EXPECT_EQ(info.size, 7) << c.title;
        }
    }
    ScopedCalls calls;
    // EMFILE says nothing about whether the file exists, so it must end in a Failure and not in
    // Opened::missing.
    calls->open = [](const char*, int, mode_t) {
        errno = EMFILE;
        return -1;
    };
    FileHandle file;
    FileInfo info;
    // Caught by hand, not with EXPECT_THROW, so that the message and the path in it can be
    // compared.
    try {
        (void)open_to_read(dir.at("A.001").c_str(), file, info);
        ADD_FAILURE() << "out of descriptors, the open did not fail the run";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, "\nError reading file : " + dir.at("A.001") + "\n");
    }
    try {
        (void)open_regular_for_reading(dir.at("A.001").c_str());
        ADD_FAILURE() << "out of descriptors, the open that follows no link did not fail the run";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.status, 1);
    }
}

}  // namespace
