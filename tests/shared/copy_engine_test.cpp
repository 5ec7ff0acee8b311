/*
 * Runs the copy engine over real files and compares the bytes, the CRC-32, the disk space used and
 * the result it reports. Sparse files made with known contents are copied down each route the
 * kernel may offer, which take_path forces by replacing single system calls through ScopedCalls.
 * Other replaced calls make a seek, read or write fail, or change the input halfway. Reading to
 * the end is tested both in one pass and in slices, which must agree. The last tests join sections
 * on an XFS image and ask the file system which blocks the result shares. Helpers that act as
 * system calls keep their state in globals, which a test sets before the copy.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/checksum.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "shared/range_crc.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"
#include "support/xfs_image.h"

namespace {

// A file of data runs and holes, written in `dir`; its expected bytes.
struct SparseFile {
    std::string path;
    std::string bytes;
};

// Builds the file twice from the same runs, once on disk with holes and once in memory with zeros,
// so a copy can be compared without trusting a read of the input.
SparseFile make_sparse(const ScratchDir& dir, const std::string& name, const std::vector<std::pair<size_t, size_t>>& runs,
                       size_t size)
{
    SparseFile file{dir.at(name), std::string(size, '\0')};
    const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Seeded from the size, so a case gets the same data on every run and for every path it is
    // tried on.
    std::mt19937 generator(static_cast<unsigned>(size));
    for (const auto& [at, length] : runs) {
        std::string data(length, '\0');
        // Setting the lowest bit keeps each byte from being zero, even after the cut to eight
        // bits: 0x100 becomes 0x01. A data byte lost to a hole therefore always shows.
        for (char& c : data) c = static_cast<char>(generator() | 1);  // never zero
        EXPECT_EQ(::pwrite(fd, data.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length));
        file.bytes.replace(at, length, data);
    }
    // Sets the full size, which the last run may not reach: with runs ending at 2 MiB + 100 and a
    // size of 4 MiB, the rest becomes a hole at the end.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return file;
}

off_t allocated_bytes(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // st_blocks counts units of 512 bytes, whatever the file system's own block size is.
    return static_cast<off_t>(info.st_blocks) * 512;
}

// Copies `from` past its first `skip` bytes into a new file and returns its path.
std::string copy_file(const ScratchDir& dir, const std::string& from, off_t skip, CopyResult expected,
                      uint32_t* crc = nullptr)
{
    const std::string to = dir.at("copy-" + std::to_string(::random()));
    FileHandle in = open_for_reading(from.c_str());
    FileHandle out = create_new(to.c_str());
    EXPECT_TRUE(out.is_open());
    EXPECT_TRUE(in.is_open());
    // copy_to_end starts at the input's current position, so this seek alone decides what is
    // skipped.
    EXPECT_TRUE(seek_to(in.fd(), skip));
    std::vector<unsigned char> block(copy_block_size);
    EXPECT_EQ(copy_to_end(in.fd(), out.fd(), block, crc), expected);
    // Closing is checked as well, since a file system may report a failed write only then.
    EXPECT_TRUE(out.close());
    return to;
}

struct SparseCase {
    const char* title;
    std::vector<std::pair<size_t, size_t>> runs;  // offset and length of each data run
    size_t size;
    // At most the file's size; where it equals the size, the copy has nothing to do and must still
    // succeed.
    off_t skip;  // where the copy starts, as a section's payload offset would
};

const size_t MiB = size_t{1} << 20;
// A checked copy's CRC is read in slices of this size.
const auto crc_slice = static_cast<size_t>(section_crc_slicing().slice_size);

// The sizes follow the engine's own constants, so the cases stay on the edges if those change. In
// the last one a run of 100 bytes lies 50 on each side of a slice boundary, and the file ends in a
// hole of nearly a slice.
const SparseCase sparse_cases[] = {
    {"empty", {}, 0, 0},
    {"one byte", {{0, 1}}, 1, 0},
    {"nothing after the offset", {{0, 20}}, 20, 20},
    {"larger than the block", {{0, 3 * copy_block_size + 17}}, 3 * copy_block_size + 17, 5},
    {"data, hole, data", {{0, 5000}, {3 * MiB, 7000}}, 3 * MiB + 7000, 30},
    {"ends in a hole", {{0, 5000}, {2 * MiB, 100}}, 4 * MiB, 30},
    {"starts in a hole", {{2 * MiB, 100}}, 3 * MiB, 10},
    {"only a hole", {}, 2 * MiB, 0},
    {"more than two CRC slices", {{0, 2 * crc_slice + 5}}, 2 * crc_slice + 5, 3},
    {"holes across CRC slices", {{0, 100}, {crc_slice - 50, 100}, {2 * crc_slice + 3, 10}}, 3 * crc_slice, 30},
};

off_t sparse_limit(const SparseCase& c)
{
    // Data runs rounded up to whole blocks, with room for the file system's
    // own granularity; a copy that wrote the holes would need megabytes.
    off_t data = 0;
    for (const auto& run : c.runs) data += static_cast<off_t>(run.second);
    // For two runs of 5000 and 7000 bytes the limit is 12000 + 262144 = 274144, far below the 3
    // MiB that writing out the hole between them would take.
    return data + 256 * 1024;
}

// The ways a copy can go: spliced through a pipe (the usual path),
// through copy_file_range where a file system shares blocks, and through
// the block copy where the kernel serves neither.
enum class Path { spliced, shared_blocks, block_copy };

// Sets only the calls its path needs and leaves the others as they were, so each run needs a fresh
// ScopedCalls; a pipe refused for one path would otherwise stay refused for the next.
void take_path(ScopedCalls& calls, Path path)
{
    const auto no_pipe = [](int*) {
        errno = EMFILE;
        return -1;
    };
    switch (path) {
    case Path::spliced:
        // Fails the test if it is reached: on this path the data must go through the pipe.
        calls->copy_file_range = [](int, int, size_t) -> ssize_t {
            ADD_FAILURE() << "copy_file_range used where blocks cannot be shared";
            return -1;
        };
        break;
    case Path::shared_blocks:
        // The engine is told that blocks can be shared and gets no pipe, so copy_file_range is
        // what is left before the plain block copy.
        calls->shares_blocks = [](int) { return true; };
        calls->make_pipe = no_pipe;
        break;
    case Path::block_copy:
        // ENOSYS is what a kernel without the call answers. With the pipe refused too, only read
        // and write remain.
        calls->copy_file_range = [](int, int, size_t) -> ssize_t {
            errno = ENOSYS;
            return -1;
        };
        calls->make_pipe = no_pipe;
        break;
    }
}

const char* path_name(Path path)
{
    return path == Path::spliced ? "spliced" : path == Path::shared_blocks ? "shared blocks" : "block copy";
}

// Ten files, three paths, with and without a CRC: sixty copies, each in a folder of its own.
TEST(CopyToEnd, EveryPathGivesTheSameBytesAndKeepsHoles)
{
    for (const SparseCase& c : sparse_cases) {
        for (const Path path : {Path::spliced, Path::shared_blocks, Path::block_copy}) {
            for (const bool checked : {false, true}) {
                ScratchDir dir;
                const SparseFile input = make_sparse(dir, "in", c.runs, c.size);
                ScopedCalls calls;
                take_path(calls, path);
                uint32_t crc = 0;
                const std::string copy = copy_file(dir, input.path, c.skip, CopyResult::ok, checked ? &crc : nullptr);
                // substr throws when it starts past the end, which the minimum rules out; a start
                // exactly at the end gives an empty string.
                const std::string expected = input.bytes.substr(std::min(input.bytes.size(), static_cast<size_t>(c.skip)));
                const std::string where = std::string(c.title) + ", " + path_name(path) + (checked ? ", with CRC" : "");
                // Compared with == inside EXPECT_TRUE, so a failure prints the case and not
                // megabytes of bytes. dir.read wants a name inside the folder, hence the cut of
                // the path and its slash.
                EXPECT_TRUE(dir.read(copy.substr(dir.path().size() + 1)) == expected) << where;
                if (checked) {
                    EXPECT_EQ(crc, crc32_update(0, expected.data(), expected.size())) << where;
                }
                // A checked copy larger than the block keeps holes too.
                if (!checked || c.size - static_cast<size_t>(c.skip) > copy_block_size) {
                    EXPECT_LE(allocated_bytes(copy), sparse_limit(c)) << where;
                }
            }
        }
    }
}

// Standard output may be a pipe, or a file opened to append: there a hole
// goes as the zeros it reads as, on every path, and a file that appends
// gets every byte after what it held.
std::string read_pipe_while(int from, const std::function<void()>& write)
{
    std::string got;
    // A pipe holds only a limited amount, so it must be drained while the copy writes; a copy of
    // several megabytes with nobody reading would block for good.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    write();
    // The reader stops when read gives 0, which happens once every write end is closed. `write`
    // must therefore close its end before it returns, or this join waits forever. `got` belongs to
    // the reader until then.
    reader.join();
    return got;
}

// Neither output can be given a hole by seeking: a pipe has no position, and a file opened with
// O_APPEND writes at its end wherever the position is. A hole skipped there would shorten the
// output.
TEST(CopyToEnd, HolesReachAPipeOrAnAppendingFileAsZeros)
{
    for (const SparseCase& c : sparse_cases) {
        for (const Path path : {Path::spliced, Path::shared_blocks, Path::block_copy}) {
            ScratchDir dir;
            const SparseFile input = make_sparse(dir, "in", c.runs, c.size);
            const std::string expected = input.bytes.substr(std::min(input.bytes.size(), static_cast<size_t>(c.skip)));
            const std::string where = std::string(c.title) + ", " + path_name(path);
            std::vector<unsigned char> block(copy_block_size);
            ScopedCalls calls;
            take_path(calls, path);
            {
                FileHandle in = open_for_reading(input.path.c_str());
                ASSERT_TRUE(in.is_open() && seek_to(in.fd(), c.skip));
                int ends[2];
                ASSERT_EQ(::pipe(ends), 0);
                FileHandle from(ends[0]);
                const std::string got = read_pipe_while(from.fd(), [&] {
                    // Owned inside the lambda so that it closes as soon as the copy is done; that
                    // is the end of file the reader waits for.
                    FileHandle into(ends[1]);
                    EXPECT_EQ(copy_to_end(in.fd(), into.fd(), block), CopyResult::ok) << where;
                });
                EXPECT_TRUE(got == expected) << where << ": into a pipe";
            }
            {
                FileHandle in = open_for_reading(input.path.c_str());
                ASSERT_TRUE(in.is_open() && seek_to(in.fd(), c.skip));
                // Written anew for every path, so what an earlier round appended does not count.
                // Linux refuses both splice and copy_file_range onto a file opened to append, so
                // the engine has to get there even when those fail.
                dir.write("appended", "held before");
                FileHandle out(::open(dir.at("appended").c_str(), O_WRONLY | O_APPEND));
                ASSERT_TRUE(out.is_open());
                EXPECT_EQ(copy_to_end(in.fd(), out.fd(), block), CopyResult::ok) << where;
                EXPECT_TRUE(out.close());
                EXPECT_TRUE(dir.read("appended") == "held before" + expected) << where << ": appending";
            }
        }
    }
}

TEST(CopyExactly, AnInputThatEndsSoonerIsAReadError)
{
    ScratchDir dir;
    dir.write("in", "abcdef");
    FileHandle in = open_for_reading(dir.at("in").c_str());
    FileHandle out = create_new(dir.at("out").c_str());
    ASSERT_TRUE(out.is_open());
    std::vector<unsigned char> block(copy_block_size);
    EXPECT_EQ(copy_exactly(in.fd(), out.fd(), 4, block), CopyResult::ok);
    // Two bytes are left where three are asked for. They are still written, as the check of the
    // output shows, so a read error does not mean that nothing was copied.
    EXPECT_EQ(copy_exactly(in.fd(), out.fd(), 3, block), CopyResult::read_error);
    EXPECT_EQ(dir.read("out"), "abcdef");
}

// The probes for holes move the read position; a failure to move it back
// must fail the copy, never skip bytes.
int seeks_after_probe = 0;
// Stands in for lseek and keeps a small state: 0 before any probe, 1 after a SEEK_HOLE, 2 once the
// next SEEK_SET has been made to fail. A SEEK_SET before the first probe goes through, so the copy
// can be placed at its start.
off_t failing_restore(int fd, off_t offset, int whence)
{
    if (whence == SEEK_HOLE) seeks_after_probe = 1;
    else if (whence == SEEK_SET && seeks_after_probe == 1) {
        seeks_after_probe = 2;
        errno = EIO;
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

TEST(CopyToEnd, AFailedRestoringSeekIsAReadError)
{
    ScratchDir dir;
    const SparseFile input = make_sparse(dir, "in", {{0, 5000}, {2 * MiB, 100}}, 3 * MiB);
    ScopedCalls calls;
    calls->seek = failing_restore;
    seeks_after_probe = 0;
    copy_file(dir, input.path, 10, CopyResult::read_error);
    // The value 2 proves that the failure really took place. It also shows that the copy did not
    // go on probing afterwards, since another SEEK_HOLE would have set it back to 1.
    EXPECT_EQ(seeks_after_probe, 2);
}

TEST(CopyToEnd, TellsAReadFailureFromAWriteFailure)
{
    ScratchDir dir;
    const SparseFile input = make_sparse(dir, "in", {{0, 5000}}, 5000);
    ScopedCalls calls;
    // Forced onto the block copy, because the replaced read and write below are the calls that
    // path depends on.
    take_path(calls, Path::block_copy);
    calls->read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    copy_file(dir, input.path, 0, CopyResult::read_error);
    // Reading must work again before writing fails, or the second copy would report the read error
    // once more.
    calls->read = ::read;
    calls->write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    copy_file(dir, input.path, 0, CopyResult::write_error);
}

// A copy during which the input file changes size under the copier.
std::string changing_path;
int change_by = 0;

ssize_t splice_then_change(int in, int out, size_t length)
{
    // At most 100 bytes a call, so nearly all of the 500000 are still to come when the size
    // changes.
    const ssize_t n = ::splice(in, nullptr, out, nullptr, std::min<size_t>(length, 100), 0);
    if (change_by != 0) {
        // The new size is reckoned from the present one: 500000 becomes 499000 or 501000.
        struct stat info {};
        ::stat(changing_path.c_str(), &info);
        EXPECT_EQ(::truncate(changing_path.c_str(), info.st_size + change_by), 0);
        // Cleared so that the file changes once; later calls only move data.
        change_by = 0;
    }
    return n;
}

TEST(CopyToEnd, AnInputThatShrinksOrGrowsMeanwhileIsReported)
{
    for (const int change : {-1000, 1000}) {
        ScratchDir dir;
        const SparseFile input = make_sparse(dir, "in", {{0, 500000}}, 500000);
        ScopedCalls calls;
        calls->splice = splice_then_change;
        changing_path = input.path;
        change_by = change;
        // Both directions must give input_changed, not a read error for the shorter file or a
        // silent success for the longer one.
        copy_file(dir, input.path, 10, CopyResult::input_changed);
    }
}

// ---- reading through ----

TEST(ReadToEnd, ShowsEveryBlockInOrderAndCountsTheBytes)
{
    const std::string bytes = [] {
        std::string text;
        // Counting up gives a text that hardly repeats, so blocks shown twice or out of order are
        // noticed. It comes to exactly 10000 bytes.
        for (int k = 0; text.size() < 10000; ++k) text += std::to_string(k) + ",";
        return text;
    }();
    for (const bool visited : {false, true}) {
        const TempFile file(bytes);
        std::vector<unsigned char> block(4096);  // several blocks, the last one short
        std::string seen;
        size_t blocks = 0;
        const BlockVisitor each = [&](const unsigned char* data, size_t size) {
            EXPECT_GT(size, 0U);
            seen.append(reinterpret_cast<const char*>(data), size);
            ++blocks;
        };
        uint32_t crc = 0;
        // An empty BlockVisitor means no visitor; the count and the CRC must be the same with and
        // without one.
        EXPECT_EQ(read_to_end(file.fd(), block, &crc, visited ? each : BlockVisitor{}),
                  static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(crc, crc32_update(0, bytes.data(), bytes.size()));
        EXPECT_EQ(seen, visited ? bytes : "");
        // Rounded up: (10000 + 4095) / 4096 = 3 blocks, of 4096, 4096 and 1808 bytes.
        EXPECT_EQ(blocks, visited ? (bytes.size() + block.size() - 1) / block.size() : 0);
    }
}

// Positioned reads, counted: only the sliced read makes them.
std::atomic<int> positioned_reads = 0;
ssize_t counted_pread(int fd, void* data, size_t size, off_t offset)
{
    // The counter is atomic, so calls from several threads would still add up.
    ++positioned_reads;
    return ::pread(fd, data, size, offset);
}

TEST(ReadToEnd, ReadsALargeFileInSlicesAsThePlainReadDoes)
{
    std::mt19937 generator(30);
    // Two slices and one byte. Starting at 0 leaves a last slice of one byte, starting at 1 leaves
    // two full slices.
    const std::string bytes = fixtures::random_bytes(2 * crc_slice + 1, generator);
    const TempFile file(bytes);
    std::vector<unsigned char> block(copy_block_size);
    ScopedCalls calls;
    calls->pread = counted_pread;
    const size_t size = bytes.size();
    // Where the read starts: just too little left for slices, just enough,
    // and around the slices' own boundaries.
    for (const size_t start : {size - block.size(), size - block.size() - 1, size - crc_slice - 1, size - crc_slice,
                               size - crc_slice + 1, size_t{1}, size_t{0}}) {
        for (const bool plain : {true, false}) {
            ASSERT_TRUE(seek_to(file.fd(), static_cast<int64_t>(start)));
            positioned_reads = 0;
            // Starting from 7 and not 0 shows that the slices' results are joined onto the value
            // passed in. A sum begun afresh would differ.
            uint32_t crc = 7;  // extended, as a running CRC is
            const BlockVisitor each = [](const unsigned char*, size_t) {};
            EXPECT_EQ(read_to_end(file.fd(), block, &crc, plain ? each : BlockVisitor{}),
                      static_cast<int64_t>(size - start));
            EXPECT_EQ(crc, crc32_update(7, bytes.data() + start, size - start)) << start;
            // Slices are used only without a visitor, which must see the blocks in order, and only
            // when more than one block is left; exactly one block is read plainly.
            EXPECT_EQ(positioned_reads > 0, !plain && size - start > block.size()) << start;
            // The position is at the end, as after the plain read.
            unsigned char after = 0;
            // pread leaves the file position alone, so the sliced read has to move it itself. One
            // more read must find the end.
            EXPECT_EQ(::read(file.fd(), &after, 1), 0) << start;
        }
    }
}

// First only positioned reads fail, and the result must be as if no slices had been tried. Then
// the plain read fails too, and nothing is left but the error.
TEST(ReadToEnd, ASlicedReadThatFailsLeavesItToThePlainRead)
{
    std::mt19937 generator(31);
    const std::string bytes = fixtures::random_bytes(crc_slice + 3, generator);
    const TempFile file(bytes);
    std::vector<unsigned char> block(copy_block_size);
    ScopedCalls calls;
    calls->pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    uint32_t crc = 0;
    ASSERT_TRUE(seek_to(file.fd(), 2));
    EXPECT_EQ(read_to_end(file.fd(), block, &crc), static_cast<int64_t>(bytes.size() - 2));
    // Also shows that the failed attempt left nothing behind in the CRC.
    EXPECT_EQ(crc, crc32_update(0, bytes.data() + 2, bytes.size() - 2));
    calls->read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    ASSERT_TRUE(seek_to(file.fd(), 2));
    EXPECT_EQ(read_to_end(file.fd(), block, &crc), -1);
}

TEST(ReadToEnd, AReadErrorIsMinusOne)
{
    const TempFile file("abc");
    ScopedCalls calls;
    calls->read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    std::vector<unsigned char> block(16);
    bool visited = false;
    EXPECT_EQ(read_to_end(file.fd(), block, nullptr, [&](const unsigned char*, size_t) { visited = true; }), -1);
    // The visitor must not be called for a read that failed, not even with an empty block. The CRC
    // pointer may be null.
    EXPECT_FALSE(visited);
}

// ---- shared blocks, on XFS ----

// How many of a file's bytes its extents map, and how many of them it
// shares with another file, as FIEMAP tells once the file is written out.
struct Mapping {
    uint64_t mapped = 0;
    uint64_t shared = 0;
};

// Asks for the extents in batches of 64 and adds them up until one is marked as the last or none
// is left. If the call fails, the test fails and what was counted so far is returned.
Mapping mapping_of(const std::string& path)
{
    constexpr unsigned batch = 64;
    // One buffer for the header and the extents behind it, which is how FIEMAP lays out its
    // answer.
    std::vector<unsigned char> room(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(room.data());
    Mapping mapping;
    FileHandle file = open_for_reading(path.c_str());
    EXPECT_TRUE(file.is_open()) << path;
    for (uint64_t from = 0;;) {
        // Cleared for every batch, because the kernel writes its answer into the same memory the
        // request is made in.
        std::fill(room.begin(), room.end(), 0);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        // Has the file written out first. Data still waiting in memory may have no place on disk
        // yet, and its extents could not be counted as they will be.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (::ioctl(file.fd(), FS_IOC_FIEMAP, map) != 0) {
            ADD_FAILURE() << "FIEMAP of " << path << ": errno " << errno;
            return mapping;
        }
        // Nothing more is mapped: the file is empty, or only a hole follows.
        if (map->fm_mapped_extents == 0) return mapping;
        for (unsigned k = 0; k < map->fm_mapped_extents; ++k) {
            const fiemap_extent& extent = map->fm_extents[k];
            mapping.mapped += extent.fe_length;
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) mapping.shared += extent.fe_length;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return mapping;
            // The next batch starts right behind the last extent seen; holes in between are not
            // listed and so add nothing.
            from = extent.fe_logical + extent.fe_length;
        }
    }
}

std::string contents_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The unit in which these tests count shared blocks. A payload can share them only if it starts on
// a multiple of this in its section and in the output alike.
constexpr size_t fs_block = 4096;

// A section as the copy engine meets it: a header of `offset` bytes (its
// line, then NULs), then `payload` bytes.
struct Piece {
    size_t offset;
    size_t payload;
};

// Writes the sections on the image; `joined` gets their payloads in order.
std::vector<std::string> write_pieces(const XfsImage& xfs, const std::vector<Piece>& pieces, std::string& joined)
{
    std::mt19937 generator(40);
    std::vector<std::string> names;
    for (size_t k = 0; k < pieces.size(); ++k) {
        std::string header = "KROVET;X.BIN;" + std::to_string(k + 1) + "\r\n";
        // Pads the line with NULs up to the payload. The offset must not be smaller than the line,
        // 16 bytes for section 1, or resize would cut it.
        header.resize(pieces[k].offset, '\0');
        const std::string payload = fixtures::random_bytes(pieces[k].payload, generator);
        names.push_back(xfs.at("X." + std::to_string(k + 1)));
        // The stream is a temporary and closes at the end of the statement, so the section is
        // complete before anyone opens it.
        std::ofstream(names.back(), std::ios::binary) << header << payload;
        joined += payload;
    }
    return names;
}

// Joins the payloads into a new file as the rebuild does: each from its
// offset to its section's end.
void join_into(const std::string& output, const std::vector<std::string>& sections, const std::vector<Piece>& pieces,
               uint32_t* crc)
{
    FileHandle out = create_new(output.c_str());
    ASSERT_TRUE(out.is_open()) << output;
    std::vector<unsigned char> block(copy_block_size);
    for (size_t k = 0; k < sections.size(); ++k) {
        FileHandle in = open_for_reading(sections[k].c_str());
        ASSERT_TRUE(in.is_open()) << sections[k];
        ASSERT_TRUE(seek_to(in.fd(), static_cast<int64_t>(pieces[k].offset)));
        // Output position and CRC both carry over from one section to the next, so at the end
        // `crc` covers the whole joined file.
        EXPECT_EQ(copy_to_end(in.fd(), out.fd(), block, crc), CopyResult::ok) << sections[k];
    }
    EXPECT_TRUE(out.close());
}

uint64_t whole_blocks(const std::vector<Piece>& pieces)
{
    uint64_t bytes = 0;
    // The division drops the part block at each payload's end: 262144 + 5000 = 267144 bytes count
    // as 65 blocks, 266240 bytes.
    for (const Piece& piece : pieces) bytes += piece.payload / fs_block * fs_block;
    return bytes;
}

TEST(SharedBlocks, AnAlignedSetOnXfsIsJoinedBySharingItsBlocksWhereThePlainCopyWritesThem)
{
    const XfsImage xfs;
    if (!xfs.mounted()) GTEST_SKIP() << xfs.why_not();
    // Payloads at 4096 of whole blocks, the last ending inside a block;
    // each larger than the copy block, so that a checked copy goes through
    // the kernel too.
    const std::vector<Piece> pieces = {{fs_block, MiB}, {fs_block, 512 * 1024}, {fs_block, 256 * 1024 + 5000}};
    std::string joined;
    const std::vector<std::string> sections = write_pieces(xfs, pieces, joined);
    for (const bool checked : {false, true}) {
        for (const bool shares : {true, false}) {
            ScopedCalls calls;
            // Otherwise the real call is left to answer for the image, so the shared case depends
            // on what the file system says.
            if (!shares) calls->shares_blocks = [](int) { return false; };
            const std::string where = std::string(shares ? "shared blocks" : "plain copy") + (checked ? ", checked" : "");
            // Four outputs, four names: join_into needs a file that does not exist yet.
            const std::string output = xfs.at(std::string(shares ? "shared" : "plain") + (checked ? "-checked" : ""));
            uint32_t crc = 0;
            join_into(output, sections, pieces, checked ? &crc : nullptr);
            EXPECT_TRUE(contents_of(output) == joined) << where;
            if (checked) {
                EXPECT_EQ(crc, crc32_update(0, joined.data(), joined.size())) << where;
            }
            const Mapping mapping = mapping_of(output);
            // At least, not exactly: extents come in whole blocks, so the 904 bytes in the last
            // part block may be counted as a full one.
            EXPECT_GE(mapping.mapped, whole_blocks(pieces)) << where;
            if (shares) {
                EXPECT_GE(mapping.shared, whole_blocks(pieces)) << where;
            } else {
                // The plain copy must own all its blocks. Without this the shared case would prove
                // nothing, as any copy might have passed it.
                EXPECT_EQ(mapping.shared, 0U) << where;
            }
        }
    }
}

TEST(SharedBlocks, AMisalignedSectionAmidAnAlignedSetIsCopiedAndTheRestStillJoinsRight)
{
    const XfsImage xfs;
    if (!xfs.mounted()) GTEST_SKIP() << xfs.why_not();
    // The second payload starts and ends off the blocks: it is copied, and
    // so is the third, which it leaves off the blocks in the output.
    const std::vector<Piece> pieces = {{fs_block, MiB}, {100, 300000}, {fs_block, 512 * 1024}};
    std::string joined;
    const std::vector<std::string> sections = write_pieces(xfs, pieces, joined);
    for (const bool checked : {false, true}) {
        const std::string output = xfs.at(checked ? "checked" : "unchecked");
        uint32_t crc = 0;
        join_into(output, sections, pieces, checked ? &crc : nullptr);
        EXPECT_TRUE(contents_of(output) == joined) << checked;
        if (checked) {
            EXPECT_EQ(crc, crc32_update(0, joined.data(), joined.size()));
        }
        const Mapping mapping = mapping_of(output);
        // The sizes add up to 1872864 bytes, of which 457 whole blocks, 1871872 bytes, must be
        // mapped.
        EXPECT_GE(mapping.mapped, joined.size() / fs_block * fs_block) << checked;
        // Exactly the first payload is shared: less would mean the aligned section was copied,
        // more that blocks were shared where they do not line up.
        EXPECT_EQ(mapping.shared, MiB) << checked;
    }
}

}  // namespace
