#include "shared/write_gatherer.h"

#include <cstring>

#include "shared/file_ops.h"

GatheredOutput::GatheredOutput(int fd) : fd_(fd) {}

bool GatheredOutput::append(const void* data, size_t size)
{
    if (failed_) return false;
    if (size == 0) return true;
    if (size > capacity - used_ && !flush()) return false;
    if (size >= capacity) {
        if (!write_all(fd_, data, size)) failed_ = true;
        return !failed_;
    }
    // Taken only when a payload is gathered: a run of large sections never
    // touches it.
    if (buffer_.empty()) buffer_.resize(capacity);
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return true;
}

bool GatheredOutput::flush()
{
    if (failed_) return false;
    if (used_ > 0 && !write_all(fd_, buffer_.data(), used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}
