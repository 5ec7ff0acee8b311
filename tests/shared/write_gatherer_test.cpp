#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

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
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 7 + static_cast<size_t>(salt)) % 251);
    return bytes;
}

TEST(GatheredOutput, KeepsTheOrderOfSmallAndLargePieces)
{
    ScratchDir dir;
    FileHandle out;
    ASSERT_EQ(create_output(dir.at("out").c_str(), out), CreateResult::ok);
    std::string expected;
    GatheredOutput gathered(out.fd());
    // Small pieces, one that overflows what is gathered, one larger than
    // the whole buffer, and small pieces again.
    for (const size_t size : {size_t{0}, size_t{10}, size_t{5000}, MiB - 100, 3 * MiB, size_t{1}, size_t{77}}) {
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
    FileHandle out;
    ASSERT_EQ(create_output(dir.at("out").c_str(), out), CreateResult::ok);
    GatheredOutput gathered(out.fd());
    ASSERT_TRUE(gathered.append("first", 5));
    ScopedCalls calls;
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
    calls->write = ::write;
    EXPECT_FALSE(gathered.flush());
    EXPECT_EQ(dir.read("out"), "");
}

}  // namespace
