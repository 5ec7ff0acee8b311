#include "plivanto/uu_text.h"

#include <algorithm>
#include <cstring>

#include "plivanto/line_reader.h"
#include "shared/section.h"

bool is_begin_line_start(const char* piece, size_t length)
{
    return length >= 6 && std::memcmp(piece, "begin ", 6) == 0;
}

bool begin_line_goes_on(size_t length, const char* piece)
{
    return length == LineReader::piece_limit && piece[length - 1] != '\n';
}

bool parse_begin_line(const char* line, size_t length, int16_t& mode, char* dest)
{
    // The line as a C string, as the scan would see it.
    char text[LineReader::piece_limit + 1];
    const size_t kept = std::min(length, LineReader::piece_limit);
    std::memcpy(text, line, kept);
    text[kept] = '\0';
    if (std::strncmp(text, "begin", 5) != 0) return false;

    const auto* p = reinterpret_cast<const unsigned char*>(text + 5);
    while (is_space_byte(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '7') return false;
    unsigned value = 0;
    for (; *p >= '0' && *p <= '7'; ++p) value = value * 8u + static_cast<unsigned>(*p - '0');
    if (negative) value = 0u - value;
    mode = static_cast<int16_t>(value & 0xFFFFu);

    while (is_space_byte(*p)) ++p;
    if (*p == '\0') return false;
    size_t k = 0;
    while (*p != '\0' && !is_space_byte(*p)) dest[k++] = static_cast<char>(*p++);
    dest[k] = '\0';
    return true;
}

bool is_end_line(const char* piece, size_t length)
{
    return (length == 4 && std::memcmp(piece, "end\n", 4) == 0) ||
           (length == 5 && std::memcmp(piece, "end\r\n", 5) == 0);
}
