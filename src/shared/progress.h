// A one-line meter on standard error for long runs at a terminal: bytes
// done of the total, percent, rate and time left, redrawn a few times a
// second. Nothing at all when standard error is not a terminal, so that
// scripted output stays exact.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Runs of more than this many bytes show a meter.
inline constexpr uint64_t progress_threshold = uint64_t{64} << 20;

class ProgressMeter {
public:
    // `done` tells, on the meter's own thread, how many bytes are done.
    ProgressMeter(uint64_t total, std::function<uint64_t()> done);
    // Erases the meter.
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Erases the meter and stops drawing it, while other text takes the
    // console; resume() draws it again.
    void pause();
    void resume();

    // The meter's line for these figures, as drawn (without the erasing).
    static std::string line(uint64_t done, uint64_t total, double seconds);

private:
    void run();
    void draw(std::unique_lock<std::mutex>& lock);
    void erase();

    uint64_t total_;
    std::function<uint64_t()> done_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool shown_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
};
