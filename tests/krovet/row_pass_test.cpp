// The recovery pass of a cut with recovery sections, made from the source
// read row by row while its data sections are copied in the kernel: the
// very files the plain path (standard input) writes, the records the
// writer gathers, and a clean failure where the source changes or a call
// fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "shared/checksum.h"
#include "shared/erasure_code.h"
#include "shared/file_ops.h"
#include "shared/recovery_format.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/section_fixtures.h"
#include "krovet/krovet.h"
#include "krovet/recovery_writer.h"
#include "krovet/row_pass.h"

namespace {

using fixtures::PrintTo;  // a case prints as its title

std::map<std::string, std::string> files_in(const ScratchDir& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.names()) files[name] = dir.read(name);
    return files;
}

std::vector<std::string> krovet_args(const std::vector<std::string>& options, const std::string& file,
                                     const std::string& size)
{
    std::vector<std::string> args{"krovet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {file, size});
    return args;
}

// Every file of a cut of `data` as IN.BIN, the input itself left out.
std::map<std::string, std::string> cut_file(const std::string& data, const std::vector<std::string>& options,
                                            const std::string& size)
{
    ScratchDir dir;
    dir.write("IN.BIN", data);
    const InProcessRun run = run_in_process(dir, krovet_main, krovet_args(options, "IN.BIN", size));
    EXPECT_EQ(run.status, 0) << run.out;
    std::map<std::string, std::string> files = files_in(dir);
    files.erase("IN.BIN");
    return files;
}

// What standard input gives, through the table's read.
std::string stream_bytes;
size_t stream_at = 0;
SystemCalls real_calls;

ssize_t read_stream(int fd, void* buffer, size_t size)
{
    if (fd != 0) return real_calls.read(fd, buffer, size);
    const size_t n = std::min(size, stream_bytes.size() - stream_at);
    std::memcpy(buffer, stream_bytes.data() + stream_at, n);
    stream_at += n;
    return static_cast<ssize_t>(n);
}

// The same cut by the plain path: every payload read through a block of
// the program's own, from standard input.
std::map<std::string, std::string> cut_stream(const std::string& data, const std::vector<std::string>& options,
                                              const std::string& size)
{
    ScratchDir dir;
    stream_bytes = data;
    stream_at = 0;
    real_calls = platform_calls();
    std::vector<std::string> with_name = options;
    with_name.insert(with_name.end(), {"--name", "IN.BIN"});
    const InProcessRun run =
        run_in_process(dir, krovet_main, krovet_args(with_name, "-", size), [](const std::function<int()>& run) {
            ScopedCalls calls;
            calls->read = read_stream;
            return run();
        });
    EXPECT_EQ(run.status, 0) << run.out;
    return files_in(dir);
}

// One figure for a whole set: the CRC-32 of every file's name and bytes,
// in the order of their names.
uint32_t set_crc(const std::map<std::string, std::string>& files)
{
    uint32_t crc = 0;
    for (const auto& [name, bytes] : files) {
        crc = crc32_update(crc, name.data(), name.size());
        crc = crc32_update(crc, bytes.data(), bytes.size());
    }
    return crc;
}

struct PinnedCut {
    const char* title;
    size_t length;
    unsigned seed;
    std::vector<std::string> options;
    const char* size;
    size_t files;
    uint32_t crc;  // set_crc of the set krovet wrote before the row pass
};

class PinnedRecoveryCut : public testing::TestWithParam<PinnedCut> {};

// The sets krovet wrote before its recovery pass read the source itself,
// every byte of them pinned.
TEST_P(PinnedRecoveryCut, WritesTheSetItAlwaysWrote)
{
    const PinnedCut& c = GetParam();
    const std::map<std::string, std::string> files =
        cut_file(fixtures::random_bytes(c.length, c.seed), c.options, c.size);
    EXPECT_EQ(files.size(), c.files);
    EXPECT_EQ(set_crc(files), c.crc) << std::hex << set_crc(files);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedRecoveryCut,
    testing::Values(PinnedCut{"two groups of one row, the last section short", 30000, 5, {"-r", "3"}, "1300", 52, 0x69e76f17},
                    PinnedCut{"aligned, shards of several rows", 700001, 7, {"-r", "2", "--align"}, "200k", 6, 0x83975683},
                    PinnedCut{"a smaller last group, shards of two slices", 255 * 68000, 11, {"-r", "1"}, "72000", 265,
                              0x2dbc28ac}),
    fixtures::case_name<PinnedCut>);

// ---- the pass itself, on shapes of every kind ----

struct PassCase {
    const char* title;
    std::vector<uint64_t> lengths;  // of the data shards, laid out with gaps in the source
    int recovery;
    RowShape shape;
};

class RowPassShapes : public testing::TestWithParam<PassCase> {};

// Whatever the blocks, units and threads: the recovery shards the code
// gives for the padded data shards, and the records the writer gathers
// from the bytes as they pass.
TEST_P(RowPassShapes, CodesAndRecordsAsTheWholeShardsDo)
{
    const PassCase& c = GetParam();
    const uint64_t shard_length = *std::max_element(c.lengths.begin(), c.lengths.end());
    std::mt19937 generator(static_cast<unsigned>(shard_length));
    std::string source_bytes;
    std::vector<DataShardAt> at;
    std::vector<std::string> padded;
    for (const uint64_t length : c.lengths) {
        source_bytes += fixtures::random_bytes(1 + generator() % 5000, generator);  // a gap
        at.push_back(DataShardAt{static_cast<int64_t>(source_bytes.size()), length});
        padded.push_back(fixtures::random_bytes(length, generator));
        source_bytes += padded.back();
        padded.back().resize(shard_length, '\0');
    }
    const TempFile source(source_bytes);
    std::vector<std::unique_ptr<TempFile>> outputs;
    std::vector<RecoveryShardAt> targets;
    for (int r = 0; r < c.recovery; ++r) {
        outputs.push_back(std::make_unique<TempFile>(std::string(100 + r, 'h')));
        targets.push_back(RecoveryShardAt{outputs.back()->fd(), 100 + r, "R" + std::to_string(r)});
    }
    const ErasureCode code(static_cast<int>(c.lengths.size()), c.recovery);
    std::atomic<uint64_t> coded{0};
    const std::string name = "SOURCE";
    std::vector<ShardRecord> data;
    std::vector<ShardRecord> recovery;
    {
        RowPass pass(code, source.fd(), name, at, shard_length, targets, coded, c.shape);
        pass.finish(data, recovery);
    }

    std::vector<std::string> expected(static_cast<size_t>(c.recovery), std::string(shard_length, '\0'));
    std::vector<const unsigned char*> in;
    std::vector<unsigned char*> out;
    for (const std::string& shard : padded) in.push_back(reinterpret_cast<const unsigned char*>(shard.data()));
    for (std::string& shard : expected) out.push_back(reinterpret_cast<unsigned char*>(shard.data()));
    code.encode(in.data(), shard_length, out.data());
    ASSERT_EQ(data.size(), c.lengths.size());
    for (size_t j = 0; j < c.lengths.size(); ++j) {
        ShardRecordBuilder builder;
        builder.add(reinterpret_cast<const unsigned char*>(padded[j].data()), c.lengths[j]);
        EXPECT_EQ(data[j], builder.finish()) << "data shard " << j;
    }
    EXPECT_EQ(coded.load(), shard_length * static_cast<uint64_t>(c.recovery));
    ASSERT_EQ(recovery.size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r) {
        std::string written(shard_length, '\0');
        ASSERT_EQ(::pread(outputs[r]->fd(), written.data(), shard_length, static_cast<off_t>(100 + r)),
                  static_cast<ssize_t>(shard_length));
        EXPECT_TRUE(written == expected[r]) << "recovery shard " << r;
        ShardRecordBuilder builder;
        builder.add(reinterpret_cast<const unsigned char*>(expected[r].data()), shard_length);
        EXPECT_EQ(recovery[r], builder.finish()) << "recovery shard " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowPassShapes,
    testing::Values(
        PassCase{"one byte each, on the calling thread", {1, 1}, 1, RowShape{65536, 4096, 0}},
        PassCase{"a short last shard, blocks of a slice", {200000, 200000, 150001}, 2, RowShape{65536, 65536, 0}},
        PassCase{"blocks within a slice, three threads", {300001, 299999, 5}, 3, RowShape{65536, 4096, 3}},
        PassCase{"blocks across slices, two threads", {400000, 400000, 131072}, 2, RowShape{131072, 20480, 2}},
        PassCase{"units of two slices, more threads than units", {131073, 131072}, 1, RowShape{131072, 131072, 5}},
        PassCase{"as a large cut shapes it", {1000000, 1000000, 1000000, 999999}, 2, row_shape(4, 2, 1000000)}),
    fixtures::case_name<PassCase>);

TEST(RowShape, KeepsEveryThreadsBlocksWithinTheBudget)
{
    for (const int32_t data : {1, 2, 16, 100, 253}) {
        for (const int32_t recovery : {1, 2, 255 - data}) {
            if (data + recovery > 255) continue;
            for (const uint64_t shard_length : {uint64_t{1}, uint64_t{65536}, uint64_t{1} << 26}) {
                const RowShape shape = row_shape(data, recovery, shard_length);
                const auto buffers = static_cast<size_t>(std::max(shape.threads, 1U));
                EXPECT_LE(buffers * static_cast<size_t>(data + recovery) * shape.block, size_t{16} << 20);
                EXPECT_EQ(shape.unit % recovery_slice_size, 0u);
                EXPECT_GE(shape.unit, shape.block);
                EXPECT_GE(shape.block, size_t{4096});
                // A single row is not worth a thread.
                if (shard_length <= shape.unit) {
                    EXPECT_EQ(shape.threads, 0u);
                }
            }
        }
    }
}

struct SameCut {
    const char* title;
    size_t length;
    std::vector<std::string> options;
    const char* size;
};

class RowPassAgainstPlainPath : public testing::TestWithParam<SameCut> {};

TEST_P(RowPassAgainstPlainPath, WritesEveryFileByteForByte)
{
    const SameCut& c = GetParam();
    const std::string data = fixtures::random_bytes(c.length, static_cast<unsigned>(c.length));
    const std::map<std::string, std::string> from_file = cut_file(data, c.options, c.size);
    const std::map<std::string, std::string> from_stream = cut_stream(data, c.options, c.size);
    ASSERT_GT(from_file.size(), 1u);
    ASSERT_EQ(from_file.size(), from_stream.size());
    for (const auto& [name, bytes] : from_stream) {
        const auto found = from_file.find(name);
        ASSERT_NE(found, from_file.end()) << name;
        EXPECT_TRUE(found->second == bytes) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowPassAgainstPlainPath,
    testing::Values(SameCut{"nothing at all", 0, {"-r", "2"}, "1000"},
                    SameCut{"one byte", 1, {"-r", "1"}, "1000"},
                    SameCut{"a few bytes, three recovery sections", 100, {"-r", "3"}, "1000"},
                    SameCut{"two groups of one row, the last section short", 30000, {"-r", "3"}, "1300"},
                    SameCut{"a smaller last group, shards of two slices", 255 * 68000, {"-r", "1"}, "72000"},
                    SameCut{"aligned, not a whole number of slices", 700001, {"-r", "2", "--align"}, "200k"},
                    SameCut{"aligned, a whole number of slices", 12 * 65536, {"-r", "2", "--align"}, "300k"},
                    SameCut{"shards of many rows, a percentage", 6000000, {"-r", "20%"}, "1m"},
                    SameCut{"unaligned, shards of many rows", 5000003, {"-r", "2", "--no-align"}, "700k"}),
    fixtures::case_name<SameCut>);

// ---- failures while the pass runs on its threads ----

// Six sections of a megabyte, rows of 128 KiB: the pass runs on threads.
const size_t threaded_length = 6000000;
const std::vector<std::string> threaded_args{"krovet", "-r", "2", "IN.BIN", "1m"};

std::atomic<long> preads_made{0};
std::atomic<long> pwrites_made{0};
std::atomic<long> pread_fails_at{0};
std::atomic<long> pwrite_fails_at{0};

InProcessRun cut_failing(const ScratchDir& dir, long pread_at, long pwrite_at)
{
    preads_made = 0;
    pwrites_made = 0;
    pread_fails_at = pread_at;
    pwrite_fails_at = pwrite_at;
    real_calls = platform_calls();
    return run_in_process(dir, krovet_main, threaded_args, [](const std::function<int()>& run) {
        ScopedCalls calls;
        calls->pread = [](int fd, void* b, size_t n, off_t o) {
            return ++preads_made == pread_fails_at ? (errno = EIO, ssize_t{-1}) : real_calls.pread(fd, b, n, o);
        };
        calls->pwrite = [](int fd, const void* b, size_t n, off_t o) {
            return ++pwrites_made == pwrite_fails_at ? (errno = EIO, ssize_t{-1}) : real_calls.pwrite(fd, b, n, o);
        };
        return run();
    });
}

// A read of the file or a write of a recovery shard that fails on one of
// the pass's threads fails the cut as on the calling thread: a message,
// status 1, and nothing written left behind.
TEST(RowPassFailure, AnyReadOrWriteFailedLeavesOnlyTheInput)
{
    const std::string data = fixtures::random_bytes(threaded_length, 3);
    long preads = 0;
    long pwrites = 0;
    {
        ScratchDir dir;
        dir.write("IN.BIN", data);
        ASSERT_EQ(cut_failing(dir, 0, 0).status, 0);
        preads = preads_made;
        pwrites = pwrites_made;
    }
    ASSERT_GT(preads, 40);
    ASSERT_GT(pwrites, 20);
    for (const long at : {1L, 2L, preads / 2, preads}) {
        ScratchDir dir;
        dir.write("IN.BIN", data);
        const InProcessRun run = cut_failing(dir, at, 0);
        EXPECT_EQ(run.status, 1) << "read " << at;
        EXPECT_TRUE(run.out.ends_with("\nError reading file : IN.BIN\n")) << "read " << at << ": " << run.out;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << "read " << at;
    }
    for (const long at : {1L, pwrites / 2, pwrites}) {
        ScratchDir dir;
        dir.write("IN.BIN", data);
        const InProcessRun run = cut_failing(dir, 0, at);
        EXPECT_EQ(run.status, 1) << "write " << at;
        EXPECT_NE(run.out.find("\nError writing file : IN."), std::string::npos) << "write " << at << ": " << run.out;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << "write " << at;
    }
}

// The size the input takes once section 2's head is written.
std::string changing_path;
std::atomic<off_t> changed_size{0};

// A file that grows or shrinks while it is cut is not what was cut: the
// cut fails as a read of it, and leaves nothing.
TEST(RowPassFailure, AnInputThatChangesSizeFailsTheCut)
{
    for (const off_t size : {off_t{1500000}, off_t{5500000}, static_cast<off_t>(threaded_length) + 1}) {
        ScratchDir dir;
        dir.write("IN.BIN", fixtures::random_bytes(threaded_length, 4));
        changing_path = dir.at("IN.BIN");
        changed_size = size;
        real_calls = platform_calls();
        const InProcessRun run = run_in_process(dir, krovet_main, threaded_args, [](const std::function<int()>& run) {
            ScopedCalls calls;
            calls->write = [](int fd, const void* b, size_t n) {
                if (std::string_view(static_cast<const char*>(b), n).starts_with("KROVET;IN.BIN;2;")) {
                    EXPECT_EQ(::truncate(changing_path.c_str(), changed_size), 0);
                }
                return real_calls.write(fd, b, n);
            };
            return run();
        });
        EXPECT_EQ(run.status, 1) << size;
        EXPECT_TRUE(run.out.ends_with("\nError reading file : IN.BIN\n")) << size << ": " << run.out;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << size;
    }
}

}  // namespace
