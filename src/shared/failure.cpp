#include "shared/failure.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "shared/console_text.h"

std::string format(const char* fmt, ...)
{
    // The analyzer misreads glibc's fortified vsnprintf as taking an
    // uninitialised va_list; both are started just above their calls.
    va_list args;
    va_start(args, fmt);
    const int length = vsnprintf(nullptr, 0, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (length <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    va_start(args, fmt);
    const int written = vsnprintf(buffer.data(), buffer.size(), fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (written != length) return {};
    return std::string(buffer.data(), static_cast<size_t>(length));
}

void fail(int status, std::string message, Channel channel)
{
    throw Failure{status, std::move(message), channel};
}

// Names may come from files: they are shown as the console may show them.
void fail_reading(const char* name)
{
    fail(1, format("\nError reading file : %s\n", shown_name(name).c_str()));
}

void fail_writing(const char* name)
{
    fail(1, format("\nError writing file : %s\n", shown_name(name).c_str()));
}

namespace {

void report(const Failure& failure)
{
    if (failure.channel == Channel::standard_error) {
        // Keep the console's order: what came before the failure shows first.
        std::fflush(stdout);
        std::fwrite(failure.message.data(), 1, failure.message.size(), stderr);
    } else {
        std::fwrite(failure.message.data(), 1, failure.message.size(), stdout);
    }
}

// Standard output keeps its first write error (the flag is sticky), so one
// check at the end covers every report of the run.
int finish_console(int status)
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    std::fputs("\nError writing to standard output\n", stderr);
    return status == 0 ? 1 : status;
}

}  // namespace

int run_reporting_failures(int (*body)(int argc, char** argv), int argc, char** argv)
{
    int status = 0;
    try {
        status = body(argc, argv);
    } catch (const Failure& failure) {
        report(failure);
        status = failure.status;
    }
    return finish_console(status);
}
