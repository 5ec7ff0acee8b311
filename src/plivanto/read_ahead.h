// Sections opened and read ahead of the copy on a few threads, so that a
// set of many small sections does not wait for each one's open, look, read
// and close in turn. A worker does only what the section loop would do
// first under the same built name: look that it names a regular file, open
// it, look at it, and read a small one whole into a buffer of its own
// (closing it then where the header read needs nothing more of the file).
// The loop takes that over only where all of it succeeded, and runs every
// check of its own on it as it always has, the close's among them;
// anything else is thrown away, every descriptor held ahead closed, and the
// loop reads that section itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shared/byte_buffer.h"
#include "shared/file_ops.h"

// Whether and how sections are read ahead; tests turn it off to compare a
// run with and without.
struct ReadAheadSettings {
    bool on = true;
    unsigned workers = 0;  // 0: as many as suit the processors there are
};
extern ReadAheadSettings read_ahead_settings;

// Sections read ahead at most: those after the one the loop waits for.
inline constexpr int32_t read_ahead_depth = 32;
// Sections up to this size are read whole ahead, larger ones only opened.
inline constexpr int64_t read_ahead_whole_size = int64_t{16} << 10;

// A section as a worker left it, all of its work done.
struct SectionAhead {
    FileHandle file;
    FileInfo info;
    // The bytes of the first read, now in the loop's block; none for a
    // section only opened.
    std::optional<size_t> already_read;
    // Set for a section read whole that the worker closed, the header read
    // needing nothing more of it: whether the close succeeded, for the
    // loop to check where it closes a section.
    std::optional<bool> closed;
    // Closes the section, or tells how its close went.
    bool close() { return closed ? *closed : file.close(); }
};

class ReadAhead {
public:
    // Sections named `base` and their number.
    explicit ReadAhead(std::string base);
    // Closes what is held and waits for the workers.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading ahead from section `first` to `last`, once; a later
    // header may still move the loop's last (sections past `last` are then
    // never taken, and any read ahead past a lower one is let go by stop).
    // Nothing starts for a
    // single section, when the settings say so, or when a thread cannot be
    // started: then the loop reads every section itself.
    void begin(int32_t first, int32_t last);

    // Section `number`, which the loop opens as `name`: true, with
    // `section` and the first read's bytes in `block`, when a worker did
    // all of its work under that name. False otherwise; then nothing is
    // held ahead any more, and reading ahead starts again at the next
    // section. A name is opened at most `read_ahead_depth` sections before
    // the loop comes to it.
    bool take(int32_t number, const char* name, std::span<unsigned char> block, SectionAhead& section);

    // Closes what is held and stops the workers for good.
    void stop();

private:
    // One section ahead. A worker fills it once it has claimed its number,
    // then publishes it; the loop takes or drops it, and only then lets a
    // worker claim the number that uses it next.
    struct Slot {
        std::atomic<int32_t> published{0};  // the number whose work it holds
        std::string name;
        bool good = false;  // every step succeeded
        FileHandle file;
        FileInfo info;
        ByteBuffer<unsigned char> bytes;  // as large as the largest section read whole so far
        std::optional<size_t> length;     // what the read brought, when one was made
        std::optional<bool> closed;       // closed already, and how that went
    };
    static void read_one(Slot& slot);
    void work();
    bool claim(int64_t& number);
    void wait_for(const Slot& slot, int32_t number);
    void wake_one();
    void wake_all();
    void tell_loop();
    void discard();
    Slot& slot_of(int64_t number);

    std::string base_;
    bool begun_ = false;
    bool paused_ = false;
    int64_t last_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    // Shared with the workers. Every section costs only a few microseconds:
    // a lock or a wake-up per section would cost more than it saves, so
    // the workers claim numbers with atomics, and sleep only when the
    // window is full. The loop wakes one once half of it is free, and each
    // worker that finds more to do wakes the next. The loop itself sleeps
    // only after a while of looking, and says so first.
    std::atomic<int64_t> next_{0};   // the next number a worker claims
    std::atomic<int64_t> limit_{0};  // workers claim numbers below it; 0 while paused
    std::atomic<int> working_{0};    // workers between looking for a number and publishing it
    std::atomic<int> idle_{0};       // workers asleep or about to be
    std::atomic<bool> loop_waiting_{false};
    std::mutex sleep_mutex_;
    std::condition_variable asleep_;     // the workers, for room
    std::condition_variable loop_waits_;  // the loop, for a section or an end to work in hand
    std::atomic<bool> stopping_{false};
};
