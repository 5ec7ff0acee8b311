/*
 * Formats messages and throws them as a Failure with status and channel.
 */
#include "failure.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up `args`; the writing pass needs this copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    // A formatting error, a negative length, gives empty text.
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, again);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void fail(int status, std::string message, Channel channel)
{
    throw Failure{status, std::move(message), channel};
}
