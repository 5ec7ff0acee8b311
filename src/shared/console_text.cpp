/*
 * Walks NUL-terminated names byte by byte; refusal and display share the same two control tests,
 * so a name that passes the first gets no '?' in the second.
 */
#include "shared/console_text.h"

#include <cstdio>

#include "shared/platform.h"

namespace {

bool is_c0_control(unsigned char byte)
{
    return (byte >= 1 && byte <= 31) || byte == 127;
}

// The length of the UTF-8 character starting at `p`, or 0 when none does.
size_t utf8_length(const unsigned char* p)
{
    const unsigned char lead = p[0];
    // C0, C1 and F5 to FF start no valid character; ASCII also gives 0, so shown_name copies it as
    // a single byte.
    const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    for (size_t k = 1; k < length; ++k) {
        // The terminating NUL fails this test too, so a name cut off after E2 82 gives 0 without a
        // read past its end.
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

bool is_utf8_c1_control(const unsigned char* p)
{
    return p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
}

}  // namespace

bool has_control_byte(const char* name)
{
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        if (is_c0_control(*p) || is_utf8_c1_control(p)) return true;
    }
    return false;
}

std::string shown_name(const char* name)
{
    std::string shown;
    const bool escape_c1_bytes = console_takes_c1_bytes_as_controls();
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != '\0';) {
        if (is_c0_control(*p)) {
            shown += '?';
            ++p;
            continue;
        }
        // Taken whole, so the 89 in C3 89 is not mistaken for a lone byte and escaped.
        if (const size_t length = utf8_length(p); length > 0) {
            if (is_utf8_c1_control(p)) {
                shown += '?';
            } else {
                shown.append(reinterpret_cast<const char*>(p), length);
            }
            p += length;
            continue;
        }
        if (*p >= 0x80 && *p <= 0x9F && escape_c1_bytes) {
            // Four characters, as in \x90, and the NUL.
            char escaped[5];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(*p));
            shown += escaped;
        } else {
            shown += static_cast<char>(*p);
        }
        ++p;
    }
    return shown;
}
