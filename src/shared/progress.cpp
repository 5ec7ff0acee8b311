#include "shared/progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "shared/failure.h"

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

// The meter goes to the terminal directly: standard error is unbuffered,
// and one write keeps the line whole. A meter that cannot be drawn is no
// failure of the run.
void put(const std::string& text)
{
    if (::write(2, text.data(), text.size()) < 0) return;
}

}  // namespace

std::string ProgressMeter::line(uint64_t done, uint64_t total, double seconds)
{
    done = std::min(done, total);
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const int percent = total > 0 ? static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total)) : 100;
    std::string text = amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(total)) + "  " +
                       std::to_string(percent) + "%  " + amount(rate) + "/s";
    if (rate > 0) text += "  " + clock_time(static_cast<double>(total - done) / rate) + " left";
    return text;
}

ProgressMeter::ProgressMeter(uint64_t total, std::function<uint64_t()> done)
    : total_(total), done_(std::move(done)), start_(std::chrono::steady_clock::now())
{
    if (total_ <= progress_threshold || ::isatty(2) != 1) return;
    // Drawn once at the start, so that even a run that ends before the
    // first redraw shows it was under way.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        draw(lock);
    }
    thread_ = std::thread([this] { run(); });
}

ProgressMeter::~ProgressMeter()
{
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    erase();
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
    put("\r\033[K" + line(done_(), total_, seconds));
    shown_ = true;
}

void ProgressMeter::erase()
{
    if (!shown_) return;
    put("\r\033[K");
    shown_ = false;
}
