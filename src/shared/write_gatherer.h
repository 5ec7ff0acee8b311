// Writes gathered into large blocks, so that many small pieces cost few
// system calls.
#pragma once

#include <cstddef>
#include <vector>

// Gathers appended bytes; after a failed write nothing more is written.
class GatheredOutput {
public:
    explicit GatheredOutput(int fd);
    int fd() const { return fd_; }
    // False when a write failed.
    bool append(const void* data, size_t size);
    // Writes what is gathered; false when a write failed.
    bool flush();

private:
    static constexpr size_t capacity = size_t{1} << 20;
    int fd_;
    bool failed_ = false;
    size_t used_ = 0;
    std::vector<unsigned char> buffer_;
};
