/*
 * Turns input into uuencoded text on demand: read hands out text_ from taken_ on, and when it is
 * used up encode_next_block refills it. The text starts as the begin line set by reset, which must
 * come first.
 */
#include "krovet/uuencoder.h"

#include <algorithm>
#include <cstring>

#include "shared/file_ops.h"

// For 100 bytes named "a": 12 for the begin line, 2 full lines of 62, 18 for the last 10 bytes and
// 6 for the ending, 160 in all.
uint64_t uuencoded_size(uint64_t input_size, const std::string& name)
{
    const uint64_t full_lines = input_size / 45;
    const uint64_t rest = input_size % 45;
    const uint64_t begin = std::strlen("begin 644 ") + name.size() + 1;
    const uint64_t last_line = rest == 0 ? 0 : 2 + 4 * ((rest + 2) / 3);
    return begin + full_lines * 62 + last_line + std::strlen("`\nend\n");
}

namespace {

char encode_six_bits(unsigned value)
{
    // The mask lets callers pass values with higher bits still set.
    value &= 077;
    return value == 0 ? '`' : static_cast<char>(value + ' ');
}

void encode_line(const unsigned char* bytes, size_t count, std::string& text)
{
    // The count tells a decoder which bytes of the last group are padding.
    text += encode_six_bits(static_cast<unsigned>(count));
    for (size_t k = 0; k < count; k += 3) {
        const unsigned b0 = bytes[k];
        const unsigned b1 = k + 1 < count ? bytes[k + 1] : 0;
        const unsigned b2 = k + 2 < count ? bytes[k + 2] : 0;
        text += encode_six_bits(b0 >> 2);
        text += encode_six_bits((b0 << 4) | (b1 >> 4));
        text += encode_six_bits((b1 << 2) | (b2 >> 6));
        text += encode_six_bits(b2);
    }
    text += '\n';
}

}  // namespace

UuencodedSource::UuencodedSource() : block_(block_bytes) {}

void UuencodedSource::reset(int fd, const std::string& name)
{
    fd_ = fd;
    input_done_ = false;
    finished_ = false;
    text_ = "begin 644 " + name + "\n";
    taken_ = 0;
}

bool UuencodedSource::encode_next_block()
{
    text_.clear();
    taken_ = 0;
    if (input_done_) {
        finished_ = true;
        return true;
    }
    // A short read means the end; input filling its last block exactly gets its ending from one
    // more, empty read.
    const ssize_t n = read_fully(fd_, block_.data(), block_bytes);
    if (n < 0) return false;
    const auto count = static_cast<size_t>(n);
    for (size_t k = 0; k < count; k += 45) encode_line(block_.data() + k, std::min<size_t>(45, count - k), text_);
    if (count < block_bytes) {
        input_done_ = true;
        text_ += "`\nend\n";
    }
    return true;
}

long UuencodedSource::read(char* out, size_t size)
{
    // A loop, since the refill that sets finished_ leaves the text empty.
    while (taken_ == text_.size()) {
        if (finished_) return 0;
        if (!encode_next_block()) return -1;
    }
    const size_t n = std::min(size, text_.size() - taken_);
    std::memcpy(out, text_.data() + taken_, n);
    taken_ += n;
    return static_cast<long>(n);
}

