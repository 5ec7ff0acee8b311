/*
 * Checks the pieces of the recovery writer and then the files it leaves on disk. The record
 * builder and the block size are tested directly; the rest runs krovet_main in this process in a
 * scratch directory and reads the sections back with the format's readers. Checksums are compared
 * with zlib's, and shards with what ErasureCode gives for the padded payloads. The last test
 * repeats a run with one system call failing at a time, and looks at which files remain.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "shared/erasure_code.h"
#include "shared/recovery_format.h"
#include "shared/section.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "krovet/krovet.h"
#include "krovet/recovery_writer.h"

namespace {

// An independent reference for the checksums under test. substr cuts the length off at the end of
// the string, so the short last slice needs no special case; with no bytes the result is 0.
uint32_t zlib_crc(const std::string& bytes, size_t from = 0, size_t length = std::string::npos)
{
    const std::string part = bytes.substr(from, length);
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
}

TEST(ShardRecordBuilder, GathersTheSameRecordInAnyPieces)
{
    std::mt19937 generator(17);
    // The three lengths around 65536 put the end of the data just before, at and just after a
    // power of two. Length 0 never calls add, so finish has to work on a builder that was given
    // nothing.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
        std::string bytes(length, '\0');
        for (char& c : bytes) c = static_cast<char>(generator());
        ShardRecordBuilder builder;
        for (size_t at = 0; at < length;) {
            // Pieces of 1 to 100000 bytes, cut to what is left, so that slices can end inside a
            // piece or be gathered from several. The fixed seed makes a failure repeatable.
            const size_t piece = std::min<size_t>(length - at, 1 + generator() % 100000);
            builder.add(reinterpret_cast<const unsigned char*>(bytes.data()) + at, piece);
            at += piece;
        }
        const ShardRecord record = builder.finish();
        EXPECT_EQ(record.length, length);
        EXPECT_EQ(record.crc, zlib_crc(bytes)) << length;
        ASSERT_EQ(record.slices.size(), slice_count(length)) << length;
        for (size_t k = 0; k < record.slices.size(); ++k) {
            EXPECT_EQ(record.slices[k], zlib_crc(bytes, k * recovery_slice_size, recovery_slice_size)) << length;
        }
        // It starts afresh.
        EXPECT_EQ(builder.finish(), ShardRecord{});
    }
}

TEST(RecoveryBlockSize, KeepsEveryShardsBlockWithinTheBudget)
{
    // With 255 shards, blocks of 128 KiB take 33423360 bytes, just within the 33554432 of the
    // budget.
    EXPECT_EQ(recovery_block_size(1, 1), size_t{128} << 10);
    EXPECT_EQ(recovery_block_size(62, 2), size_t{128} << 10);
    EXPECT_EQ(recovery_block_size(253, 2), 2 * recovery_slice_size);
    // Covers each split of up to 255 shards with at least one of either kind, which is why k ends
    // at 254.
    for (int32_t k = 1; k <= 254; ++k) {
        for (int32_t m = 1; k + m <= 255; ++m) {
            const size_t block = recovery_block_size(k, m);
            EXPECT_EQ(block % recovery_slice_size, 0u) << k << " + " << m;
            EXPECT_LE(block * static_cast<size_t>(k + m), size_t{32} << 20) << k << " + " << m;
            // As large as the budget allows: a slice more would not fit.
            EXPECT_TRUE(block == size_t{128} << 10 ||
                        (block + recovery_slice_size) * static_cast<size_t>(k + m) > size_t{32} << 20)
                << k << " + " << m;
        }
    }
}

// ---- the writer, through krovet in this process ----

std::string random_text(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A set as krovet wrote it, read back with the format's own readers: the
// data payloads and, for each recovery section, its header, manifest and
// shard.
struct ReadSet {
    std::vector<std::string> payloads;
    std::vector<RecoveryHeader> headers;
    std::vector<Manifest> manifests;
    std::vector<std::string> shards;
};

// The checks in here are EXPECT and not ASSERT, since a fatal assertion needs a function that
// returns void. A file that fails to parse therefore still gets its entry.
ReadSet read_set(const ScratchDir& dir, int32_t data, int32_t recovery)
{
    ReadSet set;
    for (int32_t n = 1; n <= data; ++n) {
        const std::string bytes = dir.read(section_file_name("IN", n));
        // The first line end closes the header. Random payloads may contain the same two bytes, so
        // the search must take the first match and not the last.
        set.payloads.push_back(bytes.substr(bytes.find("\r\n") + 2));
    }
    for (int32_t r = 1; r <= recovery; ++r) {
        const std::string bytes = dir.read(recovery_file_name("IN", r));
        RecoveryHeader header;
        EXPECT_TRUE(read_recovery_header(bytes.data(), bytes.size(), header)) << r;
        // header.offset is where the shard starts, and the manifest lies directly before it, so
        // its start is found by going back by its length. The shard runs from the offset to the
        // end of the file.
        const size_t manifest_at = static_cast<size_t>(header.offset) - header.manifest_length;
        Manifest manifest;
        EXPECT_TRUE(decode_manifest(reinterpret_cast<const unsigned char*>(bytes.data()) + manifest_at,
                                    header.manifest_length, manifest))
            << r;
        EXPECT_EQ(zlib_crc(bytes, manifest_at, header.manifest_length), header.manifest_crc) << r;
        set.headers.push_back(header);
        set.manifests.push_back(manifest);
        set.shards.push_back(bytes.substr(static_cast<size_t>(header.offset)));
    }
    return set;
}

TEST(RecoveryWriter, WritesWhatTheFormatsReadersTakeAndTheCodeRebuildsFrom)
{
    // Two groups of 23 (the last section short), 3 recovery sections each.
    const std::string data = random_text(30000, 5);
    ScratchDir dir;
    dir.write("IN.BIN", data);
    const InProcessRun run = run_in_process(dir, krovet_main, {"krovet", "-r", "3", "IN.BIN", "1300"});
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_NE(run.out.find("Sections written : 46\nRecovery sections written : 6\n"), std::string::npos) << run.out;
    const ReadSet set = read_set(dir, 46, 6);
    std::string joined;
    for (const std::string& payload : set.payloads) joined += payload;
    // Fatal, because the payloads serve below as the reference for the manifests and the
    // rebuilding.
    ASSERT_EQ(joined, data);

    for (int32_t r = 1; r <= 6; ++r) {
        const Manifest& manifest = set.manifests[static_cast<size_t>(r - 1)];
        const RecoveryHeader& header = set.headers[static_cast<size_t>(r - 1)];
        // Recovery sections run through the groups in order: 1 to 3 belong to group 0 and 4 to 6
        // to group 1. The remainder (r - 1) % 3 below is the place within the group.
        const int32_t group = (r - 1) / 3;
        EXPECT_EQ(header.name, "IN.BIN");
        EXPECT_EQ(header.number, r);
        EXPECT_EQ(header.total, 6);
        EXPECT_EQ(manifest.group, group);
        EXPECT_EQ(manifest.plan, plan_groups(46, 3, 23));
        EXPECT_EQ(manifest.file_length, data.size());
        EXPECT_EQ(manifest.file_crc, zlib_crc(data));
        // The manifest is the group's, the same in each of its sections.
        EXPECT_EQ(manifest, set.manifests[static_cast<size_t>(group * 3)]);
        const std::string& shard = set.shards[static_cast<size_t>(r - 1)];
        EXPECT_EQ(shard.size(), manifest.shard_length);
        // The shard's checksum is kept twice, in the section's own header and in the manifest that
        // the group shares, and both must agree with the bytes.
        EXPECT_EQ(zlib_crc(shard), header.own);
        EXPECT_EQ(manifest.recovery[static_cast<size_t>((r - 1) % 3)].crc, header.own);
        for (size_t d = 0; d < manifest.data.size(); ++d) {
            // first_data_of counts from 1, hence the - 1 for the index. The manifest records each
            // payload at its real length and checksum, without the zeros that pad it for the code.
            const std::string& payload = set.payloads[static_cast<size_t>(manifest.plan.first_data_of(group) - 1) + d];
            EXPECT_EQ(manifest.data[d].length, payload.size());
            EXPECT_EQ(manifest.data[d].crc, zlib_crc(payload));
        }
    }

    // Any three shards of the last group lost, rebuilt from the rest.
    const int32_t group = 1;
    const int first = plan_groups(46, 3, 23).first_data_of(group) - 1;
    const int k = 23;
    // manifests[3] is that of recovery section 4, the first one of the last group.
    const size_t shard_length = set.manifests[3].shard_length;
    std::vector<std::string> shards;
    for (int d = 0; d < k; ++d) {
        // The code works on shards of equal length, so a shorter payload is filled with zeros.
        // Without this the short last section would be read past its end.
        std::string padded = set.payloads[static_cast<size_t>(first + d)];
        padded.resize(shard_length, '\0');
        shards.push_back(padded);
    }
    for (int r = 0; r < 3; ++r) shards.push_back(set.shards[static_cast<size_t>(3 + r)]);
    // Shards are numbered through the group, data 0 to 22 and then recovery 23 to 25. The lost
    // sets below thus cover data alone, a mix of both kinds, and the short last payload.
    const ErasureCode code(k, 3);
    for (const std::vector<int>& lost : {std::vector<int>{0, 1, 2}, {22, 23, 25}, {3, 7, 22}}) {
        std::vector<int> present;
        std::vector<const unsigned char*> inputs;
        // Of the 26 shards three are lost, which leaves exactly the k = 23 that the rebuilding
        // takes. present and inputs must stay in step, as each pointer belongs to the number at
        // the same index.
        for (int s = 0; s < k + 3 && static_cast<int>(present.size()) < k; ++s) {
            if (std::find(lost.begin(), lost.end(), s) != lost.end()) continue;
            present.push_back(s);
            inputs.push_back(reinterpret_cast<const unsigned char*>(shards[static_cast<size_t>(s)].data()));
        }
        std::vector<std::string> rebuilt(lost.size(), std::string(shard_length, '\0'));
        std::vector<unsigned char*> outputs;
        for (std::string& out : rebuilt) outputs.push_back(reinterpret_cast<unsigned char*>(out.data()));
        ASSERT_TRUE(code.rebuild(present, inputs.data(), lost, outputs.data(), shard_length));
        for (size_t o = 0; o < lost.size(); ++o) {
            EXPECT_EQ(rebuilt[o], shards[static_cast<size_t>(lost[o])]) << "shard " << lost[o];
        }
    }
}

TEST(RecoveryWriter, ShardsOfSeveralBlocksAreTheCodeOfThePaddedPayloads)
{
    // Three data shards of some 325 KiB, computed a block at a time: the
    // last payload ends inside the second block and has none of the third.
    const std::string data = random_text((size_t{768} << 10) + 37500, 23);
    ScratchDir dir;
    dir.write("IN.BIN", data);
    const InProcessRun run = run_in_process(dir, krovet_main, {"krovet", "-r", "2", "IN.BIN", "325k"});
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_NE(run.out.find("Sections written : 3\nRecovery sections written : 2\n"), std::string::npos) << run.out;
    const ReadSet set = read_set(dir, 3, 2);
    const size_t shard_length = set.manifests[0].shard_length;
    // Both checks guard the case itself: should the sizes change, the shard might no longer reach
    // a third block, or the last payload might have bytes in it, and the test would pass without
    // trying what it is for.
    ASSERT_GT(shard_length, 2 * recovery_block_size(3, 2));
    ASSERT_LT(set.payloads[2].size(), 2 * recovery_block_size(3, 2));

    // The shards must start as zeros, because encode_update adds the share of one data shard at a
    // time to what the outputs already hold.
    std::vector<std::string> expected(2, std::string(shard_length, '\0'));
    std::vector<unsigned char*> outputs;
    outputs.reserve(expected.size());
    for (std::string& shard : expected) outputs.push_back(reinterpret_cast<unsigned char*>(shard.data()));
    const ErasureCode code(3, 2);
    for (int d = 0; d < 3; ++d) {
        std::string padded = set.payloads[static_cast<size_t>(d)];
        padded.resize(shard_length, '\0');
        code.encode_update(d, reinterpret_cast<const unsigned char*>(padded.data()), shard_length, outputs.data());
    }
    for (size_t r = 0; r < 2; ++r) {
        // Compared through EXPECT_TRUE so that a mismatch does not print two strings of some
        // hundred thousand bytes.
        EXPECT_TRUE(set.shards[r] == expected[r]) << "shard " << r;
        const ShardRecord& record = set.manifests[0].recovery[r];
        EXPECT_EQ(record.crc, zlib_crc(expected[r])) << r;
        ASSERT_EQ(record.slices.size(), slice_count(shard_length)) << r;
        for (size_t k = 0; k < record.slices.size(); ++k) {
            EXPECT_EQ(record.slices[k], zlib_crc(expected[r], k * recovery_slice_size, recovery_slice_size)) << r;
        }
    }
}

// As the end-to-end test of every call does for the programs without -r:
// each call failed once, in turn, leaves either the whole set or nothing.
TEST(RecoveryWriter, AnyCallFailedLeavesTheWholeSetOrNothing)
{
    const std::string data = random_text(5000, 9);
    const std::vector<std::string> args{"krovet", "-r", "2", "IN.BIN", "1000"};
    // These are static because the replaced calls below are lambdas without captures. One counter
    // runs over all kinds of call, so fail_at names the nth call of a run whatever it is; 0 fails
    // none, as the first call is already number 1.
    static long calls_made = 0;
    static long fail_at = 0;
    const SystemCalls real = platform_calls();
    static SystemCalls saved;
    saved = real;
    // Puts the counting calls in place and then runs the program inside their scope, so that they
    // hold until run has returned.
    const auto around = [](const std::function<int()>& run) {
        ScopedCalls calls;
        calls->open = [](const char* p, int f, mode_t m) { return ++calls_made == fail_at ? (errno = EIO, -1) : saved.open(p, f, m); };
        // The descriptor is really closed even when failure is reported; otherwise each failed
        // close would leak one over the many runs. The other calls fail without being carried out.
        calls->close = [](int fd) {
            const int result = saved.close(fd);
            return ++calls_made == fail_at ? (errno = EIO, -1) : result;
        };
        calls->read = [](int fd, void* b, size_t n) {
            return ++calls_made == fail_at ? (errno = EIO, ssize_t{-1}) : saved.read(fd, b, n);
        };
        calls->pread = [](int fd, void* b, size_t n, off_t o) {
            return ++calls_made == fail_at ? (errno = EIO, ssize_t{-1}) : saved.pread(fd, b, n, o);
        };
        calls->write = [](int fd, const void* b, size_t n) {
            return ++calls_made == fail_at ? (errno = EIO, ssize_t{-1}) : saved.write(fd, b, n);
        };
        calls->pwrite = [](int fd, const void* b, size_t n, off_t o) {
            return ++calls_made == fail_at ? (errno = EIO, ssize_t{-1}) : saved.pwrite(fd, b, n, o);
        };
        calls->identify = [](int fd, FileId& id) { return ++calls_made == fail_at ? false : saved.identify(fd, id); };
        calls->rename = [](const char* a, const char* b) { return ++calls_made == fail_at ? (errno = EIO, -1) : saved.rename(a, b); };
        return run();
    };
    std::vector<std::string> whole;
    std::vector<std::string> bytes;
    long total = 0;
    {
        ScratchDir dir;
        dir.write("IN.BIN", data);
        // A run without failure gives the reference: the names and bytes of the whole set, and the
        // number of calls to fail in turn.
        fail_at = 0;
        calls_made = 0;
        ASSERT_EQ(run_in_process(dir, krovet_main, args, around).status, 0);
        total = calls_made;
        whole = dir.names();
        for (const std::string& name : whole) bytes.push_back(dir.read(name));
    }
    // 5000 bytes in sections of 1000 need at least six for data, because of the headers. With two
    // recovery sections and the input that makes nine names.
    ASSERT_GT(whole.size(), 8u);
    ASSERT_GT(total, 100);
    for (long k = 1; k <= total; ++k) {
        // A fresh directory for each run, so that nothing left by one failure can be taken for the
        // work of the next.
        ScratchDir dir;
        dir.write("IN.BIN", data);
        fail_at = k;
        calls_made = 0;
        const InProcessRun run = run_in_process(dir, krovet_main, args, around);
        // A failed call need not fail the program, but success is accepted only with the same
        // names and bytes as the reference. Otherwise the status must be 1 and the input must be
        // the one file left.
        if (run.status == 0) {
            ASSERT_EQ(dir.names(), whole) << "call " << k;
            for (size_t f = 0; f < whole.size(); ++f) EXPECT_EQ(dir.read(whole[f]), bytes[f]) << "call " << k;
        } else {
            EXPECT_EQ(run.status, 1) << "call " << k;
            EXPECT_EQ(dir.names(), std::vector<std::string>{"IN.BIN"}) << "call " << k << ": " << run.out;
        }
    }
}

}  // namespace
