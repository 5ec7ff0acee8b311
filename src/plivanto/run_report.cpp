#include "plivanto/run_report.h"

#include <cstdarg>
#include <cstdio>

#include "plivanto/combine_state.h"

void say(const char* fmt, ...)
{
    if (state.quiet) return;
    va_list args;
    va_start(args, fmt);
    // Console output is checked once, at the end: its error flag is sticky.
    (void)std::vprintf(fmt, args);
    va_end(args);
}

void say_text(const std::string& text)
{
    if (!state.quiet) (void)std::fputs(text.c_str(), stdout);
}
