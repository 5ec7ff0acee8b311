/*
 * Serves text piece by piece from a block buffer: next cuts after a LF or at 79 characters, and
 * calls refill only when what remains might not hold a whole piece.
 */
#include "plivanto/line_reader.h"

#include <algorithm>
#include <cstring>

#include "shared/file_ops.h"

LineReader::LineReader() : buffer_(capacity) {}

void LineReader::reset(int fd)
{
    fd_ = fd;
    at_end_ = false;
    start_ = 0;
    stop_ = 0;
}

bool LineReader::refill()
{
    std::memmove(buffer_.data(), buffer_.data() + start_, stop_ - start_);
    stop_ -= start_;
    start_ = 0;
    // One read may bring too little, so reading repeats until more than 79 bytes are held or input
    // ends.
    while (!at_end_ && stop_ - start_ <= piece_limit) {
        const ssize_t n = read_some(fd_, buffer_.data() + stop_, capacity - stop_);
        if (n < 0) return false;
        if (n == 0) at_end_ = true;
        stop_ += static_cast<size_t>(n);
    }
    return true;
}

LineReader::Result LineReader::next(const char*& data, size_t& length)
{
    if (stop_ - start_ <= piece_limit && !at_end_ && !refill()) return Result::error;
    if (start_ == stop_) return Result::end;
    // A 100-character line, its LF included, comes as 79 characters, then 21.
    const size_t window = std::min(stop_ - start_, piece_limit);
    data = buffer_.data() + start_;
    const void* line_end = std::memchr(data, '\n', window);
    length = line_end != nullptr ? static_cast<size_t>(static_cast<const char*>(line_end) - data) + 1 : window;
    start_ += length;
    return Result::piece;
}
