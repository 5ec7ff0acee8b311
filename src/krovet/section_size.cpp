#include "krovet/section_size.h"

#include <string>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// What a suffix multiplies by; nothing for a suffix not known.
std::optional<uint64_t> multiplier_of(const char* suffix)
{
    std::string lower;
    // ASCII alone, whatever the locale.
    for (const char* p = suffix; *p != '\0'; ++p) lower += *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    if (lower.empty()) return 1;
    const std::string prefixes = "kmgt";
    const size_t power = prefixes.find(lower[0]);
    if (power == std::string::npos) return std::nullopt;
    const std::string unit = lower.substr(1);
    uint64_t base = 0;
    if (unit.empty() || unit == "ib") {
        base = 1024;
    } else if (unit == "b") {
        base = 1000;
    } else {
        return std::nullopt;
    }
    uint64_t multiplier = 1;
    for (size_t k = 0; k <= power; ++k) multiplier *= base;
    return multiplier;
}

}  // namespace

std::optional<uint64_t> parse_section_size(const char* text)
{
    const char* p = text;
    if (!is_digit(*p)) return std::nullopt;
    const char* whole = p;
    while (is_digit(*p)) ++p;
    const char* whole_end = p;
    const char* fraction = p;
    const char* fraction_end = p;
    if (*p == '.') {
        fraction = ++p;
        while (is_digit(*p)) ++p;
        fraction_end = p;
        if (fraction == fraction_end) return std::nullopt;
    }
    const std::optional<uint64_t> multiplier = multiplier_of(p);
    if (!multiplier) return std::nullopt;

    uint64_t value = 0;
    for (const char* d = whole; d < whole_end; ++d) {
        const auto digit = static_cast<uint64_t>(*d - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > UINT64_MAX / *multiplier) return std::nullopt;
    value *= *multiplier;
    // The fraction's bytes, rounded down, exactly however many digits it
    // has: from its last digit back, each step (part + digit * multiplier)
    // / 10, whose rounding down at every step is the rounding down of the
    // whole; the part stays below the multiplier.
    uint64_t part = 0;
    for (const char* d = fraction_end; d > fraction; --d) {
        part = (part + static_cast<uint64_t>(d[-1] - '0') * *multiplier) / 10;
    }
    if (value > UINT64_MAX - part) return std::nullopt;
    value += part;
    if (value == 0) return std::nullopt;
    return value;
}
