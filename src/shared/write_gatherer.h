// Writes gathered into large blocks, so that many small pieces cost few
// system calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <thread>

#include "shared/byte_buffer.h"

// Gathers appended bytes; after a failed write nothing more is written.
class GatheredOutput {
public:
    // `written`, when given, counts the bytes each successful write moved
    // (what a pipe's reader has been handed).
    explicit GatheredOutput(int fd, std::atomic<int64_t>* written = nullptr);
    int fd() const { return fd_; }
    // False when a write failed.
    bool append(const void* data, size_t size);
    // Writes what is gathered; false when a write failed.
    bool flush();

private:
    static constexpr size_t capacity = size_t{1} << 20;
    int fd_;
    std::atomic<int64_t>* written_;
    bool failed_ = false;
    size_t used_ = 0;
    ByteBuffer<unsigned char> buffer_;
};

// Gathered bytes go out in large writes on a thread of their own while the
// caller fills the next block in place. A failed write is reported (through
// fail_writing with the output's name) at the next hand-over, so it still
// ends the run before anything after it.
class ThreadedGatheredOutput {
public:
    ThreadedGatheredOutput(int fd, const char* name);
    ThreadedGatheredOutput(const ThreadedGatheredOutput&) = delete;
    ThreadedGatheredOutput& operator=(const ThreadedGatheredOutput&) = delete;
    ~ThreadedGatheredOutput();
    // Room for at least 64 bytes: one decoded line.
    unsigned char* room()
    {
        if (capacity - used_ < 64) hand_over();
        return filling_.data() + used_;
    }
    // Room for many: its size in `size`.
    unsigned char* free_space(size_t& size)
    {
        if (capacity - used_ < 4096) hand_over();
        size = capacity - used_;
        return filling_.data() + used_;
    }
    // The first `count` bytes of the room given are filled.
    void commit(size_t count) { used_ += count; }
    // Everything committed so far is written when this returns.
    void flush();

private:
    void hand_over();
    void wait_until_written();
    void write_blocks();

    static constexpr size_t capacity = 1 << 20;
    int fd_;
    char name_[128] = {};
    ByteBuffer<unsigned char> filling_;
    size_t used_ = 0;
    // Shared with the writer.
    std::mutex mutex_;
    std::condition_variable changed_;
    ByteBuffer<unsigned char> writing_;
    size_t pending_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread writer_;
};
