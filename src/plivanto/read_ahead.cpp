#include "plivanto/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "plivanto/section_chain.h"
#include "shared/section.h"

ReadAheadSettings read_ahead_settings;

namespace {

// A few workers keep the loop fed, beside the loop's own thread, on a
// machine with processors to spare: with 2 or 3 the loop still waits for
// sections of 512 B, and from 8 on the workers contend in the kernel.
constexpr unsigned default_workers = 4;

unsigned worker_count(int64_t sections)
{
    unsigned count = read_ahead_settings.workers;
    if (count == 0) {
        const unsigned processors = std::thread::hardware_concurrency();
        count = processors == 0 ? default_workers : std::min(default_workers, processors - 1);
    }
    return static_cast<unsigned>(std::min<int64_t>(count, sections));
}

}  // namespace

ReadAhead::ReadAhead(std::string base) : base_(std::move(base)), slots_(read_ahead_depth) {}

ReadAhead::~ReadAhead()
{
    stop();
}

ReadAhead::Slot& ReadAhead::slot_of(int64_t number)
{
    return slots_[static_cast<size_t>(number % read_ahead_depth)];
}

void ReadAhead::begin(int32_t first, int32_t last)
{
    if (begun_) return;
    begun_ = true;
    if (!read_ahead_settings.on || last <= first) return;
    const unsigned count = worker_count(int64_t{last} - first + 1);
    if (count == 0) return;
    last_ = last;
    next_ = first;
    limit_ = std::min<int64_t>(int64_t{last} + 1, int64_t{first} + read_ahead_depth);
    try {
        workers_.reserve(count);
        for (unsigned k = 0; k < count; ++k) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Without all its threads nothing is read ahead: the loop reads
        // every section itself, as it always has.
        stop();
    }
}

// The loop's own first steps, in its order: the name must fit the loop's
// buffer, name a regular file before it is opened (a FIFO or a device is
// never opened ahead, where opening it could be seen), open, be regular,
// and a small one must read whole in one read, as the loop's read of a
// larger block would bring it.
void ReadAhead::read_one(Slot& slot)
{
    slot.good = false;
    slot.length.reset();
    slot.closed.reset();
    if (slot.name.size() >= static_cast<size_t>(name_buffer_size) || !names_regular_file(slot.name.c_str())) return;
    FileHandle file = open_for_reading(slot.name.c_str());
    if (!file.is_open() || !file_info(file.fd(), slot.info) || !slot.info.regular) return;
    if (slot.info.size <= read_ahead_whole_size) {
        const auto size = static_cast<size_t>(slot.info.size);
        // One byte more than the file holds: a file that grew since it was
        // looked at reads longer, and is left to the loop.
        if (slot.bytes.size() < size + 1) slot.bytes = ByteBuffer<unsigned char>(size + 1);
        const ssize_t n = read_some(file.fd(), slot.bytes.data(), size + 1);
        if (n < 0 || static_cast<size_t>(n) != size) return;
        slot.length = size;
        if (header_read_in({slot.bytes.data(), size})) slot.closed = file.close();
    }
    slot.file = std::move(file);
    slot.good = true;
}

// Takes the next number below the limit. `working_` counts this worker
// before it looks, so that the loop, pausing, sees it (or it sees the
// pause) and waits for what it claims.
bool ReadAhead::claim(int64_t& number)
{
    ++working_;
    number = next_.load();
    while (number < limit_.load()) {
        if (next_.compare_exchange_weak(number, number + 1)) return true;
    }
    if (--working_ == 0) tell_loop();
    return false;
}

void ReadAhead::work()
{
    while (!stopping_) {
        int64_t number = 0;
        if (claim(number)) {
            if (idle_ > 0 && next_ < limit_) wake_one();
            Slot& slot = slot_of(number);
            slot.name = section_file_name(base_, static_cast<int32_t>(number));
            read_one(slot);
            slot.published.store(static_cast<int32_t>(number));
            --working_;
            tell_loop();
            continue;
        }
        // Idle, and said so before looking once more: the loop, opening
        // room, either sees this or is seen.
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        ++idle_;
        asleep_.wait(lock, [this] { return stopping_ || next_ < limit_; });
        --idle_;
    }
}

void ReadAhead::wake_one()
{
    { const std::lock_guard<std::mutex> lock(sleep_mutex_); }
    asleep_.notify_one();
}

void ReadAhead::wake_all()
{
    { const std::lock_guard<std::mutex> lock(sleep_mutex_); }
    asleep_.notify_all();
}

// The loop, asleep or about to be, said so before it looked once more:
// this either sees that, or the loop sees what was just done.
void ReadAhead::tell_loop()
{
    if (!loop_waiting_) return;
    { const std::lock_guard<std::mutex> lock(sleep_mutex_); }
    loop_waits_.notify_one();
}

// A few checks before sleeping: a worker usually publishes within
// microseconds.
void ReadAhead::wait_for(const Slot& slot, int32_t number)
{
    for (int k = 0; k < 256; ++k) {
        if (slot.published.load() == number) return;
        if (k >= 64) std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    loop_waiting_ = true;
    loop_waits_.wait(lock, [&] { return slot.published == number; });
    loop_waiting_ = false;
}

bool ReadAhead::take(int32_t number, const char* name, std::span<unsigned char> block, SectionAhead& section)
{
    // Past the bound it began with (a later header moved the last up) the
    // loop reads each section itself.
    if (workers_.empty() || number > last_) return false;
    if (paused_) {
        paused_ = false;
        next_ = number;
        limit_ = std::min<int64_t>(last_ + 1, int64_t{number} + read_ahead_depth);
        wake_all();
    } else if (idle_ > 0 && next_ <= number) {
        wake_one();
    }
    Slot& slot = slot_of(number);
    wait_for(slot, number);
    if (!slot.good || slot.name != name || (slot.length && *slot.length > block.size())) {
        discard();
        return false;
    }
    section.file = std::move(slot.file);
    section.info = slot.info;
    section.already_read = slot.length;
    section.closed = slot.closed;
    if (slot.length) std::memcpy(block.data(), slot.bytes.data(), *slot.length);
    // The slot is free: room for one more.
    const int64_t limit = std::min<int64_t>(last_ + 1, int64_t{number} + 1 + read_ahead_depth);
    limit_ = limit;
    if (idle_ > 0 && limit - next_ >= read_ahead_depth / 2) wake_one();
    return true;
}

// No more claims; once the workers' sections in hand are published, every
// one is closed.
void ReadAhead::discard()
{
    paused_ = true;
    limit_ = 0;
    {
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        loop_waiting_ = true;
        loop_waits_.wait(lock, [this] { return working_ == 0; });
        loop_waiting_ = false;
    }
    for (Slot& slot : slots_) {
        slot.file = FileHandle();
        slot.published = 0;
    }
}

void ReadAhead::stop()
{
    stopping_ = true;
    limit_ = 0;
    wake_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    for (Slot& slot : slots_) slot.file = FileHandle();
}
