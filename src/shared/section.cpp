/*
 * Takes apart and builds the text that goes with sections: header lines of fields parted by ';',
 * check values, and file names with their extensions. Two kinds of parser work side by side.
 * next_field, rest_of_token and split_header cut the caller's buffer in place and hand out
 * pointers into it; every_field and header_form look through views and leave the bytes as they
 * were. header_form classifies a whole line by its field count, the shape of its fields and its
 * own CRC, and later_header_form softens that verdict. No state outlives a call.
 */
#include "shared/section.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "shared/checksum.h"
#include "shared/file_ops.h"
#include "shared/platform.h"

bool is_space_byte(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

// The digits are gathered unsigned, so a number too large wraps instead of overflowing:
// "4294967297" gives 1. Reading stops at the first other character, and no digits at all give 0.
int32_t read_number(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (is_space_byte(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    // Negating while still unsigned lets "-2147483648" through without a signed overflow.
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

// Runs of ';' count as one separator, so empty fields vanish: "a;;b" gives "a", then "b", then
// null. The field points into the caller's buffer and lives as long as it does.
char* next_field(char*& cursor)
{
    char* p = cursor;
    while (*p == ';') ++p;
    if (*p == '\0') {
        cursor = p;
        return nullptr;
    }
    char* field = p;
    while (*p != '\0' && *p != ';') ++p;
    // At the end of the text the cursor stays on the terminating NUL, so the next call returns
    // null instead of running past it.
    if (*p == ';') *p++ = '\0';
    cursor = p;
    return field;
}

char* rest_of_token(char*& cursor)
{
    if (*cursor == '\0') return nullptr;
    char* rest = cursor;
    cursor += std::strlen(cursor);
    return rest;
}

// Each call moves the cursor on, so their order is the order of the fields.
// "KROVET;a.bin;2;5;100;..." gives name "a.bin", number "2", last "5" and, with_offset, "100;..."
// uncut, as read_check_values takes it. Fields that are missing come out null.
HeaderFields split_header(char* text, bool with_offset)
{
    HeaderFields fields;
    char* cursor = text;
    next_field(cursor);
    fields.name = next_field(cursor);
    fields.number = next_field(cursor);
    fields.last = next_field(cursor);
    if (with_offset) fields.offset = rest_of_token(cursor);
    return fields;
}

// Takes off one LF and at most one CR before it: "ab\r\n" gives 2, while "ab\r" keeps its 3.
size_t line_content_length(const char* text, size_t length)
{
    if (length > 0 && text[length - 1] == '\n') {
        --length;
        if (length > 0 && text[length - 1] == '\r') --length;
    }
    return length;
}

void strip_line_end(char* text)
{
    text[line_content_length(text, std::strlen(text))] = '\0';
}

// `line` needs room for first_line_limit bytes and a NUL. With no bytes at all it is left
// untouched, and the result is still true.
bool take_first_line(const char* bytes, size_t length, char* line)
{
    if (length == 0) return true;
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', length));
    const size_t kept = line_end != nullptr ? static_cast<size_t>(line_end - bytes) + 1 : length;
    const size_t content = line_content_length(bytes, kept);
    if (content > first_line_limit) return false;
    std::memcpy(line, bytes, content);
    line[content] = '\0';
    return true;
}

// `already_read` says how many bytes `block` holds before the first read; 0 counts as the end of
// the file. `token` is written only when one is found. The window ends up describing the last
// block read, counted from the first.
TokenResult read_header_token(int fd, char* token, std::span<unsigned char> block, BlockWindow* window,
                              std::optional<size_t> already_read)
{
    char found[name_buffer_size];
    size_t length = 0;
    bool inside = false;
    auto finish = [&] {
        std::memcpy(token, found, length);
        token[length] = '\0';
        return TokenResult::found;
    };
    BlockWindow seen;
    BlockWindow& read = window != nullptr ? *window : seen;
    read = BlockWindow{};
    for (;;) {
        const ssize_t n = already_read ? static_cast<ssize_t>(*already_read) : read_some(fd, block.data(), block.size());
        already_read.reset();
        if (n < 0) return TokenResult::read_error;
        // The old length is added before it is replaced: after blocks of 4096 and 100 bytes, start
        // is 4096 and length 100.
        read.start += static_cast<int64_t>(read.length);
        read.length = static_cast<size_t>(n);
        if (n == 0) break;
        for (ssize_t k = 0; k < n; ++k) {
            const unsigned char c = block[static_cast<size_t>(k)];
            if (is_space_byte(c)) {
                if (inside) return finish();
                continue;
            }
            inside = true;
            // Tested only when one more byte arrives, so a token of exactly name_buffer_size - 1
            // bytes still fits, with its NUL.
            if (length == name_buffer_size - 1) return TokenResult::too_long;
            found[length++] = static_cast<char>(c);
        }
    }
    // The end of the file closes a token just as a space does.
    return inside ? finish() : TokenResult::none;
}

namespace {

constexpr size_t hex_digits = check_value_digits;

// Takes lowercase digits only and leaves `p` just after them. A NUL is no digit, so a short C
// string stops the loop in time.
bool read_hex(const char*& p, uint32_t& value)
{
    value = 0;
    for (size_t k = 0; k < hex_digits; ++k, ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

}  // namespace

std::string check_value_text(uint32_t value)
{
    char text[hex_digits + 1];
    (void)std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

bool read_check_value_field(std::string_view field, uint32_t& value)
{
    // A view has no NUL to stop read_hex, so the length must be right before it starts.
    if (field.size() != hex_digits) return false;
    const char* p = field.data();
    return read_hex(p, value);
}

// Unlike next_field, keeps empty fields: "a;;b" gives three. An empty line gives one empty field,
// so header_form can look at fields[0] without a check.
std::vector<std::string_view> every_field(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t end = line.find(';', start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// Expects digits, two check values and perhaps a third, to the end of the string. The third is
// checked for its form only; on failure `check` may be partly filled.
bool read_check_values(const char* offset_field, CheckValues& check)
{
    const char* p = offset_field;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p++ != ';' || !read_hex(p, check.own) || *p++ != ';' || !read_hex(p, check.running)) return false;
    uint32_t header = 0;
    return *p == '\0' || (*p++ == ';' && read_hex(p, header) && *p == '\0');
}

namespace {

bool is_hex_field(std::string_view field)
{
    uint32_t value = 0;
    return read_check_value_field(field, value);
}

bool is_number_field(std::string_view field)
{
    // all_of holds for an empty range, hence the separate test for an empty field.
    return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HeaderForm header_form(const char* bytes, size_t length)
{
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', length));
    const std::string_view line(bytes, line_end != nullptr ? static_cast<size_t>(line_end - bytes) : length);
    // CR LF, or LF alone; a text-mode transfer may have added more CRs,
    // which move the payload but leave the header whole.
    std::string_view content = line;
    while (content.ends_with('\r')) content.remove_suffix(1);
    const std::vector<std::string_view> fields = every_field(content);
    const size_t count = fields.size();
    // Eight fields are enough whatever the first one says, so a line whose marker was spoiled is
    // reported as damaged, not plain.
    const bool krovets = (fields[0] == "KROVET" && count > 5) || count == 8 ||
                         (count == 7 && is_hex_field(fields[5]) && is_hex_field(fields[6]));
    // krovet never wrote fewer than five fields: such a line is one of its
    // own cut short.
    if (fields[0] == "KROVET" && count < 5) return HeaderForm::damaged;
    if (!krovets) return HeaderForm::plain;
    const bool whole = line_end != nullptr && std::none_of(content.begin(), content.end(), [](char c) {
        return c == '\0' || is_space_byte(static_cast<unsigned char>(c));
    });
    // The count is tested first: a KROVET line of six fields has no fields[6] to look at.
    if (!whole || (count != 7 && count != 8) || !is_number_field(fields[4]) || !is_hex_field(fields[5]) ||
        !is_hex_field(fields[6])) {
        return HeaderForm::damaged;
    }
    if (count == 7) return HeaderForm::legacy;
    // The CRC covers what comes before the last ';', without the line end. The subtraction cannot
    // wrap, as fields 5 and 6 have already been found to hold hex_digits characters each.
    const std::string_view checked = content.substr(0, content.size() - hex_digits - 1);
    return is_hex_field(fields[7]) && check_value_text(crc32_update(0, checked.data(), checked.size())) == fields[7]
               ? HeaderForm::checked
               : HeaderForm::damaged;
}

// Differs from header_form for a line that starts with the KROVET field but has fewer than five
// fields: here it is plain.
HeaderForm later_header_form(const char* bytes, size_t length)
{
    const HeaderForm form = header_form(bytes, length);
    if (form != HeaderForm::damaged) return form;
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', length));
    std::string_view content(bytes, line_end != nullptr ? static_cast<size_t>(line_end - bytes) : length);
    while (content.ends_with('\r')) content.remove_suffix(1);
    return every_field(content).size() < 5 ? HeaderForm::plain : form;
}

// Pads to three digits: 7 gives ".007", 42 ".042", 123 ".123", and 1000 ".1000".
void get_extension(int32_t num, char (&extension)[extension_buffer_size])
{
    const char* pattern = num < 10 ? ".00%d" : num <= 99 ? ".0%d" : ".%d";
    if (std::snprintf(extension, sizeof extension, pattern, static_cast<int>(num)) < 0) extension[0] = '\0';
}

std::string section_file_name(const std::string& base, int32_t num)
{
    char extension[extension_buffer_size];
    get_extension(num, extension);
    return base + extension;
}

bool is_dos_separator(char c)
{
    return c == '/' || c == '\\' || c == ':';
}

// The result points into `name`: "C:\DIR\A.TXT" gives "A.TXT", and a name that ends in a separator
// gives "".
const char* last_dos_component(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (is_dos_separator(*p)) last = p + 1;
    }
    return last;
}

size_t base_name_length(const char* name)
{
    // The dot is sought in the last component alone, so one in a directory's name does not count:
    // "dir.old/file" keeps its whole length, and "a.b.txt" gives 3.
    const char* component = last_dos_component(name);
    const char* dot = std::strrchr(component, '.');
    return dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
}

bool is_unusable_file_name(const char* name)
{
    return std::strcmp(name, "") == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
           (platform_reserves_device_names() && windows_reserves_name(name));
}

bool windows_reserves_name(const char* name)
{
    const std::string_view whole(name);
    // These must go first, as "." and ".." would fail the trailing dot test below;
    // is_unusable_file_name refuses them itself.
    if (whole.empty() || whole == "." || whole == "..") return false;
    if (whole.back() == '.' || whole.back() == ' ' || whole.find(':') != std::string_view::npos) return true;
    // An extension does not free a device name, so the stem ends at the first dot: "nul .tar.gz"
    // comes down to "NUL".
    std::string stem(whole.substr(0, whole.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    const bool port = stem.starts_with("COM") || stem.starts_with("LPT");
    // "COM1" to "COM9" are caught; "COM0" and "COM10" are not.
    if (port && stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') return true;
    // COM¹, COM², COM³ (U+00B9, U+00B2, U+00B3 in UTF-8)
    return port && stem.size() == 5 && stem[3] == '\xC2' && (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3');
}

std::string name_read_from_file(const std::string& bytes)
{
    return name_as_utf8(bytes);
}
