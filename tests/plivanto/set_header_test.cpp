// The section header as the copy reads it: a first read made ahead says
// whether the header read needs anything more of the file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "plivanto/set_header.h"
#include "shared/byte_buffer.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"

namespace {

// What read_section_header reads of a file after its first read.
std::atomic<int> reads_after = 0;

// Reads `bytes` as the loop does with a first read made ahead, and counts
// what it reads of the file after that.
int further_reads(const std::string& bytes)
{
    const TempFile file(bytes);
    ByteBuffer<unsigned char> block(copy_block_size);
    const ssize_t first = read_some(file.fd(), block.data(), block.size());
    EXPECT_EQ(first, static_cast<ssize_t>(bytes.size()));
    static const SystemCalls real = platform_calls();
    ScopedCalls calls;
    calls->read = [](int fd, void* buffer, size_t size) {
        ++reads_after;
        return real.read(fd, buffer, size);
    };
    calls->pread = [](int fd, void* buffer, size_t size, off_t offset) {
        ++reads_after;
        return real.pread(fd, buffer, size, offset);
    };
    reads_after = 0;
    char token[name_buffer_size] = "";
    BlockWindow window;
    (void)read_section_header(file.fd(), token, block, &window, static_cast<size_t>(first));
    return reads_after;
}

// A section read whole ahead is closed there only where the header read
// would read nothing more of it: every short text of blanks, line ends and
// token bytes, and the lengths where the token and the line run out.
TEST(HeaderReadIn, ReadsNothingMoreWhereItSaysSo)
{
    std::vector<std::string> texts;
    const std::string alphabet = " \n\ra;";
    texts.emplace_back();
    for (size_t begin = 0, length = 1; length <= 5; ++length) {
        const size_t end = texts.size();
        for (size_t k = begin; k < end; ++k) {
            for (const char c : alphabet) texts.push_back(texts[k] + c);
        }
        begin = end;
    }
    const std::string header = "KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784\r\n";
    for (const std::string& longer : {std::string(254, 'k') + " x", std::string(255, 'k') + " ", std::string(255, 'k'),
                                      std::string(256, 'k'), std::string(300, 'k'), std::string(300, ' ') + "tok ",
                                      "abc " + std::string(251, 'x'), "abc " + std::string(252, 'x'),
                                      "abc " + std::string(300, 'x'), "a\n" + std::string(300, 'x'), header,
                                      header + "4567", header.substr(0, header.size() - 1) + std::string(400, 'p')}) {
        texts.push_back(longer);
    }
    int said_so = 0;
    for (const std::string& text : texts) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        if (!header_read_in({bytes, text.size()})) continue;
        ++said_so;
        EXPECT_EQ(further_reads(text), 0) << testing::PrintToString(text);
    }
    EXPECT_GT(said_so, 1000);
    // A section as krovet writes it is one.
    const std::string section = header + "4567";
    EXPECT_TRUE(header_read_in({reinterpret_cast<const unsigned char*>(section.data()), section.size()}));
}

}  // namespace
