#include "shared/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "shared/failure.h"
#include "shared/platform.h"
#include "shared/system_calls.h"

namespace {

std::string amount(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? format("%.0f %s", bytes, units[unit]) : format("%.1f %s", bytes, units[unit]);
}

std::string clock_time(double seconds)
{
    const long long whole = std::llround(seconds);
    if (whole >= 3600) return format("%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return format("%lld:%02lld", whole / 60, whole % 60);
}

// The meter on screen, if any: one at a time, made and ended on the thread
// that prints the report.
ProgressMeter* drawn_meter = nullptr;

// The meter goes to the terminal directly: standard error is unbuffered,
// and one write keeps the line whole. A meter that cannot be drawn is no
// failure of the run.
void put(const std::string& text)
{
    if (system_calls.write(2, text.data(), text.size()) < 0) return;
}

}  // namespace

namespace {
bool meters_hidden = false;
}  // namespace

bool meter_can_be_drawn()
{
    return !meters_hidden && standard_error_is_terminal();
}

void hide_meters(bool hidden)
{
    meters_hidden = hidden;
}

void RecentRate::add(double seconds, uint64_t done)
{
    figures_.emplace_back(seconds, done);
    while (figures_.size() > 2 && figures_[1].first <= seconds - window) figures_.pop_front();
}

std::optional<double> RecentRate::rate() const
{
    if (figures_.size() < 2) return std::nullopt;
    const auto& [first_seconds, first_done] = figures_.front();
    const auto& [last_seconds, last_done] = figures_.back();
    const double span = last_seconds - first_seconds;
    if (span < shortest_span) return std::nullopt;
    // A count that went back (a file truncated and written again) shows a
    // stall, never a negative rate.
    return last_done > first_done ? static_cast<double>(last_done - first_done) / span : 0.0;
}

std::string ProgressMeter::line(uint64_t done, std::optional<uint64_t> known_total, std::optional<double> rate)
{
    if (!known_total) {
        std::string text = amount(static_cast<double>(done)) + " so far";
        if (rate) text += "  " + amount(*rate) + "/s";
        return text;
    }
    const uint64_t total = *known_total;
    done = std::min(done, total);
    const int percent = total > 0 ? static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total)) : 100;
    std::string text = amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(total)) + "  " +
                       std::to_string(percent) + "%";
    if (!rate) return text;
    text += "  " + amount(*rate) + "/s";
    if (*rate > 0) text += "  " + clock_time(static_cast<double>(total - done) / *rate) + " left";
    return text;
}

std::string ProgressMeter::redraw(const std::string& line, size_t shown, bool escapes)
{
    std::string text = escapes ? "\r\033[K" : "\r";
    text += line;
    // Spaces over whatever of the old line the new one leaves.
    if (!escapes && shown > line.size()) text.append(shown - line.size(), ' ');
    return text;
}

std::string ProgressMeter::erasure(size_t shown, bool escapes)
{
    if (escapes) return "\r\033[K";
    std::string text = "\r";
    text.append(shown, ' ');
    text += '\r';
    return text;
}

ProgressMeter::ProgressMeter(uint64_t total, std::function<uint64_t()> done)
    : total_(total), done_(std::move(done)), start_(std::chrono::steady_clock::now())
{
    if (total <= progress_threshold || !meter_can_be_drawn()) return;
    escapes_ = standard_error_takes_escapes(console_mode_);
    // Drawn once at the start, so that even a run that ends before the
    // first redraw shows it was under way; what was printed before goes
    // out first, where standard output is buffered.
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        draw(lock);
    }
    start();
}

ProgressMeter::ProgressMeter(std::function<uint64_t()> done)
    : done_(std::move(done)), start_(std::chrono::steady_clock::now())
{
    if (!meter_can_be_drawn()) return;
    escapes_ = standard_error_takes_escapes(console_mode_);
    std::fflush(stdout);
    start();
}

void ProgressMeter::start()
{
    thread_ = std::thread([this] { run(); });
    drawn_meter = this;
}

ProgressMeter::~ProgressMeter()
{
    end();
}

void ProgressMeter::end()
{
    if (!thread_.joinable()) return;
    if (drawn_meter == this) drawn_meter = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    erase();
    restore_standard_error_mode(console_mode_);
}

void ProgressMeter::pause()
{
    if (!thread_.joinable()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
    erase();
}

// The meter comes back at its next redraw: a run of many small sections
// pauses it for every "Processing" line. What was printed meanwhile goes
// out first, so the meter never draws over a line still in the buffer.
void ProgressMeter::resume()
{
    if (!thread_.joinable()) return;
    std::fflush(stdout);
    const std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
}

void ProgressMeter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait_for(lock, std::chrono::milliseconds(250));
        if (stopping_) return;
        if (!paused_) draw(lock);
    }
}

void ProgressMeter::draw(std::unique_lock<std::mutex>&)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const uint64_t done = done_();
    rate_.add(seconds, done);
    // A run of unknown length shows once it is long; its rate is measured
    // meanwhile.
    if (!total_ && done <= progress_threshold) return;
    const std::string text = line(done, total_, rate_.rate());
    put(redraw(text, shown_, escapes_));
    shown_ = text.size();
}

void ProgressMeter::erase()
{
    if (shown_ == 0) return;
    put(erasure(shown_, escapes_));
    shown_ = 0;
}

void print_beside_meter(const char* fmt, ...)
{
    if (drawn_meter != nullptr) drawn_meter->pause();
    va_list args;
    va_start(args, fmt);
    // Console output is checked once, at the end: its error flag is sticky.
    (void)std::vprintf(fmt, args);
    va_end(args);
    if (drawn_meter != nullptr) drawn_meter->resume();
}
