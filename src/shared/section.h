// The section layout both tools share: the header's fields, how they are
// read and written, and how sections are named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Room for a 255-character name or header text and its terminator.
inline constexpr int name_buffer_size = 256;
// Room for a numbered extension: a '.' and up to ten digits.
inline constexpr int extension_buffer_size = 80;

// ---- reading a header ----

// Whitespace as the header rules count it: bytes 9 to 13 and the space.
bool is_space_byte(unsigned char c);

// Reads a decimal number the way atol does, in 32 bits: leading whitespace,
// an optional sign, digits; wraps modulo 2^32; no digits reads as 0.
int32_t read_number(const char* text);

// Splits off the next ';'-separated field the way strtok does: runs of ';'
// count as one separator, so no field is empty. Ends the field in place.
// Returns nullptr when no field is left.
char* next_field(char*& cursor);
// All that is left after the last split, or nullptr when nothing is.
char* rest_of_token(char*& cursor);

// The header fields after field 1, split off in place; nullptr where absent.
// Field 5, the offset, is all that follows field 4 (copy phase only).
struct HeaderFields {
    char* name = nullptr;      // field 2
    char* number = nullptr;  // field 3: the section's own number
    char* last = nullptr;      // field 4
    char* offset = nullptr;    // field 5
};
HeaderFields split_header(char* text, bool with_offset);

// The longest first line the header phase takes, its line end not counted.
inline constexpr size_t first_line_limit = 254;
// Bytes to read to see a first line of the longest length and its CR LF.
inline constexpr size_t first_line_read_size = first_line_limit + 2;

// Length of `text` without a trailing LF or CR LF.
size_t line_content_length(const char* text, size_t length);
// Drops a trailing LF or CR LF.
void strip_line_end(char* text);

// Header phase: puts the first line of `bytes` into `line` (room for 256),
// without its line end. An empty input leaves `line` as it was. False, with
// `line` untouched, when the line is longer than 254 characters.
bool take_first_line(const char* bytes, size_t length, char* line);

enum class TokenResult { found, none, too_long, read_error };
// Which bytes of the file the block holds after the token was read.
struct BlockWindow {
    int64_t start = 0;  // file offset of the block's first byte
    size_t length = 0;
};
// Copy phase: reads the whitespace-delimited token at the start of `fd` into
// `token` (room for 255 characters), reading through `block`. Leaves
// `token` untouched when there is none. With `already_read`, the first read
// of `fd` was made before, and brought that many bytes into `block`.
TokenResult read_header_token(int fd, char* token, std::span<unsigned char> block, BlockWindow* window = nullptr,
                              std::optional<size_t> already_read = std::nullopt);

// The check values krovet writes after field 5, each as 8 lowercase hex
// digits: the CRC-32 of the section's own payload, and the CRC-32 of the
// original file up to the end of this payload (for the last section, of
// the whole file).
struct CheckValues {
    uint32_t own = 0;
    uint32_t running = 0;
    friend bool operator==(const CheckValues&, const CheckValues&) = default;
};
// The check values in field 5 as the copy phase splits it
// ("120;<own>;<running>", and ";<header>" after them where the header is
// checked too), or false when it carries none in that form.
bool read_check_values(const char* offset_field, CheckValues& check);

// What a section's first line says of itself. A line whose field 1 is
// KROVET and that has more than five ';'-separated fields, or that has
// eight, or seven of which the last two are check values, is krovet's and
// must hold whole: eight fields whose last is the CRC-32 of the line
// before its ';' (`checked`), or seven, the last two check values
// (`legacy`: the header itself unchecked, as krovet wrote before), with a
// line end, a number in field 5 and no whitespace or NUL in the line.
// Anything else of krovet's is `damaged`, a line whose field 1 is KROVET
// and that has fewer than five fields too (krovet never wrote one); every
// other line is `plain`, another splitter's, read field by field.
enum class HeaderForm { plain, checked, legacy, damaged };
// `bytes` is the start of the section (its first 256 bytes or all of it).
HeaderForm header_form(const char* bytes, size_t length);
// The same for a later section's header, which may hold fewer than five
// fields in a set without check values (the offset and the count then
// come from the section before): such a line of KROVET's is plain there.
HeaderForm later_header_form(const char* bytes, size_t length);
// Bytes to look at to see the longest header line and its line end.
inline constexpr size_t header_line_read_size = first_line_read_size;
// ---- check value fields, as both kinds of header carry them ----

// A CRC-32 as check_value_digits lowercase hex digits.
inline constexpr size_t check_value_digits = 8;
std::string check_value_text(uint32_t value);
// A field of exactly 8 lowercase hex digits.
bool read_check_value_field(std::string_view field, uint32_t& value);
// The fields of a line at every ';': krovet writes no empty field, so an
// empty one stays, to show the damage.
std::vector<std::string_view> every_field(std::string_view line);

// ---- names ----

// The numbered extension of section `num` into `extension`: ".001", ".099",
// ".100", ".40000".
void get_extension(int32_t num, char (&extension)[extension_buffer_size]);
// `base` followed by the extension of section `num`.
std::string section_file_name(const std::string& base, int32_t num);

// Names as they are written in headers and typed by users keep their
// MS-DOS form on every platform: '/', '\' and ':' end a directory or drive
// part.
bool is_dos_separator(char c);
// The part of `name` after its last separator.
const char* last_dos_component(const char* name);
// Length of the base name: everything before the last '.' of the last path
// component.
size_t base_name_length(const char* name);


// "", "." and ".." name no file that may be created; nor, on Windows, a
// name it keeps for itself (windows_reserves_name).
bool is_unusable_file_name(const char* name);

// True for a name Windows keeps for a device or takes otherwise than it
// reads: CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (with ¹²³ too) in any
// case, with any extension and blanks before it; a name ending in '.' or
// ' ', which Windows trims; one holding ':', a stream of another file.
bool windows_reserves_name(const char* name);

// A file name read from a section header or a begin line, as this
// platform keeps names: on Windows one whose bytes are no UTF-8 is read in
// the OEM code page (a DOS program wrote it); elsewhere as it stands.
std::string name_read_from_file(const std::string& bytes);
