// Bounded copies into fixed text buffers, and the report rule. Callers
// check lengths first; the copies never write past the buffer whatever happens.
#pragma once

#include <cstddef>
#include <cstring>

template <size_t N>
void copy_text(char (&to)[N], const char* from)
{
    const size_t length = strnlen(from, N - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

template <size_t N>
void append_text(char (&to)[N], const char* from)
{
    const size_t used = strnlen(to, N - 1);
    const size_t length = strnlen(from, N - 1 - used);
    std::memcpy(to + used, from, length);
    to[used + length] = '\0';
}

// The rule both tools' reports draw between their parts.
inline constexpr const char* rule = "=================================================================";
