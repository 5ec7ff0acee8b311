#include "plivanto/run_report.h"

#include <cstdarg>
#include <cstdio>

#include "plivanto/combine_state.h"
#include "shared/failure.h"
#include "shared/progress.h"
#include "shared/text.h"

void say(const char* fmt, ...)
{
    if (state.quiet) return;
    // As format() does: the analyzer misreads glibc's fortified vsnprintf.
    va_list args;
    va_start(args, fmt);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (length <= 0) return;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_start(args, fmt);
    (void)std::vsnprintf(text.data(), text.size(), fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    text.pop_back();
    say_text(text);
}

void say_text(const std::string& text)
{
    // A meter drawn meanwhile makes way for the line.
    if (!state.quiet) print_beside_meter("%s", text.c_str());
}

void report_size(const NewOutput& output)
{
    say("%s\n\n", rule);
    const int64_t size = output.size_so_far();
    if (size < 0) fail_writing(state.outfilename);
    say("Output file size : %lld\n", static_cast<long long>(size));
}
