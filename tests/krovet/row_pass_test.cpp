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
#include <vector>

#include "shared/checksum.h"
#include "shared/erasure_code.h"
#include "shared/file_ops.h"
#include "shared/recovery_format.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/section_fixtures.h"
#include "krovet/krovet.h"

namespace {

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

void PrintTo(const PinnedCut& c, std::ostream* os)
{
    *os << c.title;
}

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
                    PinnedCut{"aligned, shards of two rows", 700001, 7, {"-r", "2", "--align"}, "200k", 6, 0x83975683},
                    PinnedCut{"a smaller last group, shards of two slices", 255 * 68000, 11, {"-r", "1"}, "72000", 265,
                              0x2dbc28ac}),
    fixtures::case_name<PinnedCut>);

struct SameCut {
    const char* title;
    size_t length;
    std::vector<std::string> options;
    const char* size;
};

void PrintTo(const SameCut& c, std::ostream* os)
{
    *os << c.title;
}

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

}  // namespace
