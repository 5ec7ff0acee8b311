// Section names, section headers and the combining driver.
#pragma once

#include <cstddef>
#include <cstdint>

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
    char* progress = nullptr;  // field 3
    char* last = nullptr;      // field 4
    char* offset = nullptr;    // field 5
};
HeaderFields split_header(char* text, bool with_offset);

// The header phase reads at most this many characters of the first line.
inline constexpr size_t first_line_limit = 254;

// Header phase: puts the first line of `bytes` into `line` (room for 256),
// at most 254 characters, without its line end. An empty input leaves
// `line` as it was.
void take_first_line(const char* bytes, size_t length, char* line);

// The numbered extension of section `num`: ".001", ".099", ".100",
// ".40000". `out` has room for `size` characters (12 are enough).
void format_extension(int32_t num, char* out, size_t size);
// Writes it into state.extension.
void get_extension(int32_t num);

// Length of the base name: everything before the last '.' of the last path
// component ('/', '\\' or ':' end a directory or drive part).
size_t base_name_length(const char* name);

// The part of `name` after its last '/', '\\' or ':'.
const char* last_path_component(const char* name);

// "", "." and ".." name no file that may be created.
bool is_unusable_file_name(const char* name);

// Drops a trailing LF or CR LF.
void strip_line_end(char* text);

enum class TokenResult { found, none, too_long, read_error };
// Reads the whitespace-delimited token at the start of `fd` into `token`
// (room for 255 characters). Leaves `token` untouched when there is none.
TokenResult read_header_token(int fd, char* token);

// True when `name` exists and is one of this run's input files.
bool is_input_file(const char* name);

// Rebuilds the original file from its sections.
void do_combine();
