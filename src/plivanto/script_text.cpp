#include "plivanto/script_text.h"

#include <algorithm>
#include <cstdio>

namespace {

// The second and later bytes of a character: 10xxxxxx, within the range
// the first byte allows for the byte right after it.
bool continues(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return byte >= low && byte <= high;
}

std::string escaped_byte(const char* form, unsigned char byte)
{
    char text[8];
    (void)std::snprintf(text, sizeof text, form, static_cast<unsigned>(byte));
    return text;
}

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// U+0080 to U+009F, as UTF-8 writes them.
bool is_c1_control(std::string_view character)
{
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) <= 0x9F;
}

// The escapes both forms write alike; nullptr for any other byte.
const char* short_escape(unsigned char byte)
{
    switch (byte) {
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: return nullptr;
    }
}

// Calls `each` with every character of `bytes` in turn, and with every byte
// that is no part of one (`valid` false).
template <typename Each>
void each_character(std::string_view bytes, Each each)
{
    while (!bytes.empty()) {
        const size_t length = std::max<size_t>(utf8_character_length(bytes), 1);
        each(bytes.substr(0, length), utf8_character_length(bytes) != 0);
        bytes.remove_prefix(length);
    }
}

}  // namespace

size_t utf8_character_length(std::string_view text)
{
    if (text.empty()) return 0;
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    // The first continuation byte's range rules out overlong forms (E0,
    // F0), surrogates (ED) and code points past U+10FFFF (F4).
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || !continues(at(1), low, high)) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (!continues(at(k))) return 0;
    }
    return length;
}

bool is_utf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t length = utf8_character_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string tsv_field(std::string_view bytes)
{
    std::string field;
    field.reserve(bytes.size());
    each_character(bytes, [&](std::string_view character, bool valid) {
        const auto byte = static_cast<unsigned char>(character[0]);
        if (const char* escape = short_escape(byte); valid && escape != nullptr) {
            field += escape;
        } else if (!valid || is_control(byte) || is_c1_control(character)) {
            for (const char c : character) field += escaped_byte("\\x%02x", static_cast<unsigned char>(c));
        } else {
            field += character;
        }
    });
    return field;
}

std::string json_string(std::string_view bytes)
{
    std::string text = "\"";
    text.reserve(bytes.size() + 2);
    each_character(bytes, [&](std::string_view character, bool valid) {
        const auto byte = static_cast<unsigned char>(character[0]);
        if (!valid) {
            text += "\\ufffd";
        } else if (const char* escape = byte == '"' ? "\\\"" : short_escape(byte); escape != nullptr) {
            text += escape;
        } else if (is_control(byte) || is_c1_control(character)) {
            text += escaped_byte("\\u%04x", static_cast<unsigned char>(character.back()));
        } else {
            text += character;
        }
    });
    return text + "\"";
}

std::string hex_of(std::string_view bytes)
{
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) hex += escaped_byte("%02x", static_cast<unsigned char>(c));
    return hex;
}
