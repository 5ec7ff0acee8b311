/*
 * Collects small pieces of output into 1 MiB blocks and passes them to write_all, on the calling
 * thread or on a writer thread. In the threaded form the caller fills one block while the other is
 * written. hand_over swaps the two under the mutex once pending_ is back to 0, and a nonzero
 * pending_ marks the swapped block as the writer's.
 */
#include "shared/write_gatherer.h"

#include <cstring>

#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/text.h"

GatheredOutput::GatheredOutput(int fd, std::atomic<int64_t>* written) : fd_(fd), written_(written) {}

bool GatheredOutput::append(const void* data, size_t size)
{
    if (failed_) return false;
    if (size == 0) return true;
    if (size > capacity - used_ && !flush()) return false;
    // A piece this large skips the buffer. Order holds because used_ is 0 here: the check above
    // has flushed whatever was gathered before it.
    if (size >= capacity) {
        if (!write_all(fd_, data, size)) failed_ = true;
        if (!failed_ && written_ != nullptr) *written_ += static_cast<int64_t>(size);
        return !failed_;
    }
    // Taken only when a payload is gathered: a run of large sections never
    // touches it.
    if (buffer_.empty()) buffer_ = ByteBuffer<unsigned char>(capacity);
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return true;
}

bool GatheredOutput::flush()
{
    if (failed_) return false;
    if (used_ > 0 && !write_all(fd_, buffer_.data(), used_)) failed_ = true;
    if (!failed_ && written_ != nullptr) *written_ += static_cast<int64_t>(used_);
    used_ = 0;
    return !failed_;
}

ThreadedGatheredOutput::ThreadedGatheredOutput(int fd, const char* name)
    : fd_(fd), filling_(capacity), writing_(capacity)
{
    copy_text(name_, name);
}

ThreadedGatheredOutput::~ThreadedGatheredOutput()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void ThreadedGatheredOutput::flush()
{
    hand_over();
    wait_until_written();
}

void ThreadedGatheredOutput::hand_over()
{
    wait_until_written();
    if (used_ == 0) return;
    if (!writer_.joinable()) writer_ = std::thread([this] { write_blocks(); });
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        filling_.swap(writing_);
        pending_ = used_;
    }
    used_ = 0;
    changed_.notify_all();
}

void ThreadedGatheredOutput::wait_until_written()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_ == 0; });
    if (failed_) {
        lock.unlock();
        fail_writing(name_);
    }
}

void ThreadedGatheredOutput::write_blocks()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ > 0 || stopping_; });
        // Pending data is tested before leaving, so a block handed over just before stopping_ is
        // set still gets written.
        if (pending_ == 0) return;
        const size_t size = pending_;
        lock.unlock();
        // Written without the mutex: pending_ stays nonzero, so hand_over cannot swap this block
        // away. failed_ can be read unlocked because no other thread changes it.
        const bool written = failed_ || write_all(fd_, writing_.data(), size);
        lock.lock();
        failed_ = failed_ || !written;
        pending_ = 0;
        changed_.notify_all();
    }
}
