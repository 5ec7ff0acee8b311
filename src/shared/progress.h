// A one-line meter on standard error for long runs at a terminal: bytes
// done of the total, percent, rate and time left, redrawn a few times a
// second; for a run whose length is not known, bytes so far and rate.
// Nothing at all when standard error is not a terminal, so that scripted
// output stays exact.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// Runs of more than this many bytes show a meter (of unknown length, once
// they have done as many).
inline constexpr uint64_t progress_threshold = uint64_t{64} << 20;

// True when a meter can be drawn: standard error is a terminal (on
// Windows, a console).
bool meter_can_be_drawn();
// Whether meters are drawn from here on (not for a run told to be quiet).
void hide_meters(bool hidden);

// The rate over the last few seconds of a run, from the figures of its
// redraws: recent, so that the time left follows a copy that slows down
// once the page cache is full; and measured, never guessed from a first
// figure taken at the start.
class RecentRate {
public:
    // The figures span at least this long before a rate is told.
    static constexpr double shortest_span = 0.5;
    // Figures older than this are dropped once newer ones span as long.
    static constexpr double window = 5.0;

    // `done` bytes were done `seconds` into the run.
    void add(double seconds, uint64_t done);
    // Bytes a second over the figures kept; nothing while they span less
    // than shortest_span.
    std::optional<double> rate() const;

private:
    std::deque<std::pair<double, uint64_t>> figures_;
};

class ProgressMeter {
public:
    // `done` tells, on the meter's own thread, how many bytes are done.
    ProgressMeter(uint64_t total, std::function<uint64_t()> done);
    // For a run whose total is not known: drawn from the first redraw
    // after it has done more than progress_threshold bytes.
    explicit ProgressMeter(std::function<uint64_t()> done);
    // Erases the meter.
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Erases the meter for good, before the report goes on.
    void end();

    // Erases the meter and stops drawing it, while other text takes the
    // console; resume() draws it again.
    void pause();
    void resume();

    // The meter's line for these figures, as drawn (without the erasing):
    // no rate and no time left while the rate is not known yet; without a
    // total, the bytes so far and the rate alone.
    static std::string line(uint64_t done, std::optional<uint64_t> total, std::optional<double> rate);
    // What is written to put `line` in place of a meter line `shown`
    // characters wide, and to erase that one: with the terminal's escape
    // codes, or, on a console that refuses them, with spaces.
    static std::string redraw(const std::string& line, size_t shown, bool escapes);
    static std::string erasure(size_t shown, bool escapes);

private:
    void start();
    void run();
    void draw(std::unique_lock<std::mutex>& lock);
    void erase();

    std::optional<uint64_t> total_;  // none: not known
    std::function<uint64_t()> done_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t shown_ = 0;  // the width of the line on screen; 0: none
    bool escapes_ = false;
    uint32_t console_mode_ = 0;  // as it was before the meter asked for escapes
    bool paused_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point start_;
    RecentRate rate_;
    std::thread thread_;
};

// Prints on standard output as printf does, the meter drawn meanwhile (if
// any) making way for the text as around its pause() and resume(): for a
// report printed far from the meter's owner.
[[gnu::format(printf, 1, 2)]] void print_beside_meter(const char* fmt, ...);
