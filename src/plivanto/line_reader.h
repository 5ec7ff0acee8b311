// Reading uuencoded text as an 80-character fgets would, but in large blocks.
#pragma once

#include <cstddef>

#include "shared/byte_buffer.h"

// Each piece is a line of at most 79 characters with its LF, or the first 79
// characters of a longer line (the rest comes as further pieces).
class LineReader {
public:
    static constexpr size_t piece_limit = 79;

    LineReader();

    // Starts reading `fd` from its current position.
    void reset(int fd);
    enum class Result { piece, end, error };
    // On `piece`, [data, data + length) stays valid until the next call.
    Result next(const char*& data, size_t& length);
    // The bytes read but not yet taken, and taking `count` of them: for a
    // caller that takes whole lines straight from the block.
    const char* buffered(size_t& size) const
    {
        size = stop_ - start_;
        return buffer_.data() + start_;
    }
    void take(size_t count) { start_ += count; }

private:
    bool refill();

    int fd_ = -1;
    bool at_end_ = false;
    size_t start_ = 0;
    size_t stop_ = 0;
    static constexpr size_t capacity = 1 << 20;
    ByteBuffer<char> buffer_;
};
