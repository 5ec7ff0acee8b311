#include "combine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "failure.h"
#include "files.h"
#include "plivanto.h"
#include "text.h"

bool is_space_byte(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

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
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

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

void format_extension(int32_t num, char* out, size_t size)
{
    const char* pattern = num < 10 ? ".00%d" : num <= 99 ? ".0%d" : ".%d";
    if (std::snprintf(out, size, pattern, static_cast<int>(num)) < 0 && size > 0) out[0] = '\0';
}

HeaderFields split_header(char* text, bool with_offset)
{
    HeaderFields fields;
    char* cursor = text;
    next_field(cursor);
    fields.name = next_field(cursor);
    fields.progress = next_field(cursor);
    fields.last = next_field(cursor);
    if (with_offset) fields.offset = rest_of_token(cursor);
    return fields;
}

void take_first_line(const char* bytes, size_t length, char* line)
{
    if (length == 0) return;
    length = std::min(length, first_line_limit);
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', length));
    const size_t kept = line_end != nullptr ? static_cast<size_t>(line_end - bytes) + 1 : length;
    std::memcpy(line, bytes, kept);
    line[kept] = '\0';
    strip_line_end(line);
}

void get_extension(int32_t num)
{
    format_extension(num, state.extension, sizeof state.extension);
}

namespace {

bool is_path_separator(char c)
{
    return c == '/' || c == '\\' || c == ':';
}

}  // namespace

const char* last_path_component(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (is_path_separator(*p)) last = p + 1;
    }
    return last;
}

size_t base_name_length(const char* name)
{
    const char* component = last_path_component(name);
    const char* dot = std::strrchr(component, '.');
    return dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
}

bool is_unusable_file_name(const char* name)
{
    return std::strcmp(name, "") == 0 || std::strcmp(name, ".") == 0 ||
           std::strcmp(name, "..") == 0;
}

void strip_line_end(char* text)
{
    size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') return;
    text[--length] = '\0';
    if (length > 0 && text[length - 1] == '\r') text[length - 1] = '\0';
}

TokenResult read_header_token(int fd, char* token)
{
    static unsigned char block[1 << 16];
    char found[name_buffer_size];
    size_t length = 0;
    bool inside = false;
    auto finish = [&] {
        std::memcpy(token, found, length);
        token[length] = '\0';
        return TokenResult::found;
    };
    for (;;) {
        const ssize_t n = read_some(fd, block, sizeof block);
        if (n < 0) return TokenResult::read_error;
        if (n == 0) break;
        for (ssize_t k = 0; k < n; ++k) {
            const unsigned char c = block[k];
            if (is_space_byte(c)) {
                if (inside) return finish();
                continue;
            }
            inside = true;
            if (length == name_buffer_size - 1) return TokenResult::too_long;
            found[length++] = static_cast<char>(c);
        }
    }
    return inside ? finish() : TokenResult::none;
}

bool is_input_file(const char* name)
{
    FileId id;
    if (!file_id_of_path(name, id)) return false;
    for (const FileId& input : state.inputs) {
        if (input == id) return true;
    }
    return false;
}

namespace {

[[noreturn]] void fail_not_a_section()
{
    fail(1, "\nNon-krovetted input file section. Program terminated.\n");
}

// Header phase: the first line of the first section names the output and
// the last section.
void read_first_section()
{
    FileHandle first = open_for_reading(state.infilename);
    if (!first.is_open()) fail_reading(state.infilename);
    FileId first_id;
    if (!file_id_of(first.fd(), first_id)) fail_reading(state.infilename);
    state.inputs.push_back(first_id);

    char bytes[first_line_limit];
    const ssize_t n = read_fully(first.fd(), bytes, sizeof bytes);
    if (n < 0) fail_reading(state.infilename);
    if (!first.close()) fail_reading(state.infilename);
    take_first_line(bytes, static_cast<size_t>(n), state.first_line);

    const HeaderFields fields = split_header(state.first_line, false);
    const char* name = fields.name;
    if (name == nullptr) fail_not_a_section();
    // The name comes from a file: it may only name a file here.
    const char* own_name = last_path_component(name);
    if (is_unusable_file_name(own_name)) fail_writing(name);
    copy_text(state.outfilename, own_name);
    std::printf("Output file name : %s\n", state.outfilename);

    if (const char* last = fields.last) {
        state.section_num = read_number(last);
        std::printf("Last section : %ld\n", static_cast<long>(state.section_num));
    }
}

// The sections of this split that lie beside the first one are inputs too.
void note_sibling_sections()
{
    const char* base = state.infilename;
    const char* slash = std::strrchr(base, '/');
    const char* stem = slash != nullptr ? slash + 1 : base;
    const std::string directory = slash == nullptr ? std::string(".")
                                  : slash == base  ? std::string("/")
                                                   : std::string(base, static_cast<size_t>(slash - base));
    for (const FileId& id : numbered_files_in(directory.c_str(), stem)) state.inputs.push_back(id);
}

void build_section_name(const char* base)
{
    get_extension(state.i);
    if (std::strlen(base) + std::strlen(state.extension) >= sizeof state.tempfilename) {
        fail(1, "\nSection file name too long (over 255 characters). Program terminated.\n");
    }
    copy_text(state.tempfilename, base);
    append_text(state.tempfilename, state.extension);
}

// Asks at the console for the path of a section not found under its name.
// At the end of the input the built name stays and is tried once more.
void ask_for_section()
{
    std::printf("\nError reading file : %s\n", state.tempfilename);
    std::printf("Enter the section[ %s ] (w/ full path) : ", state.extension);
    std::fflush(stdout);
    char line[name_buffer_size + 2];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return;
    const bool complete = std::strchr(line, '\n') != nullptr || std::feof(stdin) != 0;
    strip_line_end(line);
    if (!complete || std::strlen(line) >= sizeof state.tempfilename) {
        fail(1, "\nFile name too long (over 255 characters). Program terminated.\n");
    }
    copy_text(state.tempfilename, line);
}

FileHandle open_section()
{
    FileHandle section = open_for_reading(state.tempfilename);
    if (section.is_open()) return section;
    ask_for_section();
    section = open_for_reading(state.tempfilename);
    if (!section.is_open()) {
        fail(1, format("\nError reading file : %s. Program terminated.\n", state.tempfilename));
    }
    return section;
}

// Copy phase: the header token of every section, then its payload.
void copy_section(const FileHandle& section, int output)
{
    switch (read_header_token(section.fd(), state.first_line)) {
    case TokenResult::found:
    case TokenResult::none:
        break;
    case TokenResult::too_long:
        fail(1, format("\nSection header too long (over 255 characters) : %s\n", state.tempfilename));
    case TokenResult::read_error:
        fail_reading(state.tempfilename);
    }

    // Field 2 is not used here: a later header never renames the output, so
    // the file created is the one reported and decoded.
    const HeaderFields fields = split_header(state.first_line, true);
    if (fields.progress != nullptr) std::printf("Processing %s ...\n", state.tempfilename);
    if (const char* last = fields.last) state.section_num = read_number(last);
    if (const char* offset = fields.offset) {
        state.filepos = read_number(offset);
        if (state.filepos < 0) fail_not_a_section();
    }

    if (::lseek(section.fd(), state.filepos, SEEK_SET) < 0) fail_reading(state.tempfilename);
    switch (copy_to_end(section.fd(), output)) {
    case CopyResult::ok:
        break;
    case CopyResult::read_error:
        fail_reading(state.tempfilename);
    case CopyResult::write_error:
        fail_writing(state.outfilename);
    }
}

}  // namespace

void do_combine()
{
    read_first_section();
    std::printf("\n%s\n", rule);

    state.infilename[base_name_length(state.infilename)] = '\0';
    note_sibling_sections();

    if (is_input_file(state.outfilename)) fail_writing(state.outfilename);
    FileHandle output = create_for_writing(state.outfilename);
    if (!output.is_open()) fail_writing(state.outfilename);
    FileId output_id;
    if (!file_id_of(output.fd(), output_id)) fail_writing(state.outfilename);

    // The bound is read again on every pass: a later header may move it.
    for (int64_t number = 1; number <= state.section_num; ++number) {
        state.i = static_cast<int32_t>(number);
        build_section_name(state.infilename);
        FileHandle section = open_section();
        FileId section_id;
        if (!file_id_of(section.fd(), section_id)) fail_reading(state.tempfilename);
        if (section_id == output_id) fail_writing(state.outfilename);
        state.inputs.push_back(section_id);
        copy_section(section, output.fd());
        if (!section.close()) fail_reading(state.tempfilename);
    }

    std::printf("%s\n\n", rule);
    const int64_t size = get_filesize(output.fd());
    if (size < 0) fail_writing(state.outfilename);
    std::printf("Output file size : %lld\n", static_cast<long long>(size));
    if (!output.close()) fail_writing(state.outfilename);
    std::printf("Done.\n");

    if (state.uudecode == 1) {
        std::printf("\nUUdecoding \"%s\"...\n", state.outfilename);
        copy_text(state.infilename, state.outfilename);
    }
}
