// The bytes of a cut of standard input: payloads written before and taken
// again come first, the latest put back first of all, then the input; each
// file put back is removed once read whole; the input's end is final.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"
#include "krovet/stream_source.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"

namespace {

const SystemCalls real = platform_calls();

// Standard input: `first`, an end of input, then `later` (as a terminal
// gives after ^D).
struct Terminal {
    std::string first;
    std::string later;
    size_t at = 0;
    bool ended = false;
};
Terminal terminal;

ssize_t read_terminal(int fd, void* buffer, size_t size)
{
    if (fd != 0) return real.read(fd, buffer, size);
    const std::string& text = terminal.ended ? terminal.later : terminal.first;
    if (terminal.at == text.size()) {
        terminal.ended = true;
        terminal.at = 0;
        return 0;
    }
    const size_t n = std::min(size, text.size() - terminal.at);
    std::memcpy(buffer, text.data() + terminal.at, n);
    terminal.at += n;
    return static_cast<ssize_t>(n);
}

class StreamBytes : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        calls_->read = read_terminal;
        terminal = Terminal{};
    }
    void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

    // A file of `pending` holding `head` and then `payload`.
    static void write_file(PendingFiles& pending, const std::string& head, const std::string& payload)
    {
        FileHandle file = create_new(pending.add_scratch().c_str());
        const std::string bytes = head + payload;
        ASSERT_TRUE(file.is_open() && write_all(file.fd(), bytes.data(), bytes.size()) && file.close());
    }

    // All `source` gives, through a file.
    static std::string drain(StreamSource& source, uint64_t length = UINT64_MAX)
    {
        FileHandle out = create_new("drained");
        EXPECT_TRUE(out.is_open());
        (void)source.copy_up_to(out.fd(), length, nullptr, "drained");
        EXPECT_TRUE(out.close());
        std::ifstream file("drained", std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(file), {}};
        ::unlink("drained");
        return bytes;
    }

    bool exists(const std::string& name) const { return dir_.exists(name); }

    ScratchDir dir_;
    ScopedCalls calls_;
    char cwd_[4096] = {};
};

WrittenRun run_of(size_t first, int64_t count, uint64_t offset, uint64_t length)
{
    return WrittenRun{first, count, [offset, length](int64_t) { return PayloadExtent{offset, length}; }};
}

TEST_F(StreamBytes, RunsPutBackComeBeforeTheInputTheLatestFirst)
{
    terminal.first = "input";
    PendingFiles pending("test");
    StreamSource source(0, "standard input", false, "X", pending);
    // Read ahead: the input's first bytes are held while earlier ones are
    // put back before them.
    ASSERT_TRUE(source.more());
    write_file(pending, "hh", "AAAA");
    write_file(pending, "hh", "BBBB");
    source.take_again(run_of(0, 2, 2, 4));
    EXPECT_EQ(drain(source, 5), "AAAAB");
    write_file(pending, "", "cc");
    source.take_again(run_of(2, 1, 0, 2));
    EXPECT_EQ(drain(source), "ccBBBinput");
    EXPECT_FALSE(source.more());
}

TEST_F(StreamBytes, EachFilePutBackGoesOnceReadWhole)
{
    PendingFiles pending("test");
    StreamSource source(0, "standard input", false, "X", pending);
    for (const char* payload : {"one", "two", "six"}) write_file(pending, "#", payload);
    source.take_again(run_of(0, 3, 1, 3));
    EXPECT_EQ(drain(source, 4), "onet");
    EXPECT_FALSE(exists(pending.temporary(0)));
    EXPECT_TRUE(exists(pending.temporary(1)));
    EXPECT_TRUE(exists(pending.temporary(2)));
    unsigned char bytes[5] = {};
    source.read_into(bytes, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), "wosix");
    EXPECT_FALSE(source.more());
    EXPECT_EQ(dir_.names(), std::vector<std::string>{});
}

// Read after its end, a terminal would wait for more, and what it then
// gives is no part of the input.
TEST_F(StreamBytes, TheEndOfTheInputIsFinal)
{
    terminal.first = "typed";
    terminal.later = "after the end";
    PendingFiles pending("test");
    StreamSource source(0, "standard input", false, "X", pending);
    EXPECT_EQ(drain(source), "typed");
    EXPECT_FALSE(source.more());
    EXPECT_FALSE(source.more());
    EXPECT_EQ(drain(source), "");
    EXPECT_FALSE(terminal.ended && terminal.at > 0);
}

TEST_F(StreamBytes, AsASourceOfKnownSizeItGivesExactlyOrFails)
{
    terminal.first = "0123456789";
    PendingFiles pending("test");
    StreamSource source(0, "standard input", false, "X", pending);
    FileHandle out = create_new("out");
    ASSERT_TRUE(out.is_open());
    EXPECT_EQ(source.copy_into(out.fd(), 4, "out"), 0xa6669d7du);  // CRC-32 of "0123"
    EXPECT_THROW(source.copy_into(out.fd(), 7, "out"), Failure);
    EXPECT_TRUE(source.at_end());
    EXPECT_TRUE(out.close());
}

TEST_F(StreamBytes, UuencodedTheBeginLineNamesTheGivenName)
{
    terminal.first = "abc";
    PendingFiles pending("test");
    StreamSource source(0, "standard input", true, "N.BIN", pending);
    EXPECT_EQ(drain(source), "begin 644 N.BIN\n#86)C\n`\nend\n");
}

}  // namespace
