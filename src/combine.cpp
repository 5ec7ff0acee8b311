#include "combine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "checksum.h"
#include "combine_state.h"
#include "failure.h"
#include "files.h"
#include "section.h"
#include "text.h"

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
    if (!first.is_open() || !is_regular_file(first.fd())) fail_reading(state.infilename);
    FileId first_id;
    if (!file_id_of(first.fd(), first_id)) fail_reading(state.infilename);
    state.inputs.push_back(first_id);

    char bytes[first_line_read_size];
    const ssize_t n = read_fully(first.fd(), bytes, sizeof bytes);
    if (n < 0) fail_reading(state.infilename);
    if (!first.close()) fail_reading(state.infilename);
    // A longer line would give a cut name: refuse it rather than guess.
    if (!take_first_line(bytes, static_cast<size_t>(n), state.first_line)) {
        fail(1, format("\nSection header too long (over 254 characters) : %s\n", state.infilename));
    }

    const HeaderFields fields = split_header(state.first_line, false);
    const char* name = fields.name;
    if (name == nullptr) fail_not_a_section();
    // The name comes from a file: it may only name a file here, and may not
    // hold bytes that would reach the console as commands.
    if (has_control_byte(name)) fail_writing(without_control_bytes(name).c_str());
    const char* own_name = last_path_component(name);
    if (is_unusable_file_name(own_name)) fail_writing(name);
    copy_text(state.first_name, name);
    copy_text(state.outfilename, own_name);
    std::printf("Output file name : %s\n", state.outfilename);

    if (const char* last = fields.last) {
        state.section_num = read_number(last);
        std::printf("Last section : %ld\n", static_cast<long>(state.section_num));
    }
    state.first_last = state.section_num;
}

// The sections of this split that lie beside the first one are inputs too.
// False when their directory cannot be listed.
bool note_sibling_sections()
{
    const std::string directory = directory_of(state.infilename);
    return numbered_files_in(directory.c_str(), entry_name_of(state.infilename), state.inputs);
}

void build_section_name(const char* base)
{
    get_extension(state.i, state.extension);
    if (std::strlen(base) + std::strlen(state.extension) >= sizeof state.tempfilename) {
        fail(1, "\nSection file name too long (over 255 characters). Program terminated.\n");
    }
    copy_text(state.tempfilename, base);
    append_text(state.tempfilename, state.extension);
}

// Asks at the console for the path of a section not found under its name.
// At the end of the input the built name stays and is tried once more.
// The answer is the text before the first NUL or line end (LF or CR LF)
// of one line; the rest of the line is read and dropped.
void ask_for_section()
{
    std::printf("\nError reading file : %s\n", state.tempfilename);
    std::printf("Enter the section[ %s ] (w/ full path) : ", state.extension);
    std::fflush(stdout);
    int c = std::getc(stdin);
    if (c == EOF) return;
    std::string answer;
    bool at_nul = false;
    for (; c != EOF && c != '\n'; c = std::getc(stdin)) {
        at_nul = at_nul || c == '\0';
        if (!at_nul && answer.size() < sizeof state.tempfilename + 1) answer.push_back(static_cast<char>(c));
    }
    if (c == '\n' && !at_nul && !answer.empty() && answer.back() == '\r') answer.pop_back();
    if (answer.size() >= sizeof state.tempfilename) {
        fail(1, "\nFile name too long (over 255 characters). Program terminated.\n");
    }
    copy_text(state.tempfilename, answer.c_str());
}

// Only a regular file is read as a section: anything else is refused at
// once, before a read could wait on it forever.
FileHandle open_section()
{
    FileHandle section = open_for_reading(state.tempfilename);
    if (!section.is_open()) {
        ask_for_section();
        section = open_for_reading(state.tempfilename);
        if (!section.is_open()) {
            fail(1, format("\nError reading file : %s. Program terminated.\n", state.tempfilename));
        }
    }
    if (!is_regular_file(section.fd())) fail_reading(state.tempfilename);
    return section;
}

// A section that carries check values must be the one its set expects
// here: its own payload, its set's name and last section, its number, and
// a running value that follows from the section before.
void verify_section(const HeaderFields& fields, const CheckValues& check, uint32_t crc, uint64_t length)
{
    const bool ok = crc == check.own && fields.name != nullptr && std::strcmp(fields.name, state.first_name) == 0 &&
                    fields.progress != nullptr && read_number(fields.progress) == state.i &&
                    fields.last != nullptr && read_number(fields.last) == state.first_last &&
                    (!state.chain_known || crc32_join(state.running, check.own, length) == check.running);
    if (!ok) state.damaged.emplace_back(state.tempfilename);
    state.chain_known = ok;
    state.running = check.running;
}

// Copy phase: the header token of every section, then its payload.
void copy_section(const FileHandle& section, int output, CopyBlock block)
{
    switch (read_header_token(section.fd(), state.first_line, block)) {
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
    CheckValues check;
    const bool verified = fields.offset != nullptr && read_check_values(fields.offset, check);

    if (!seek_to(section.fd(), state.filepos)) fail_reading(state.tempfilename);
    uint32_t crc = 0;
    switch (copy_to_end(section.fd(), output, block, verified ? &crc : nullptr)) {
    case CopyResult::ok:
        if (verified) {
            const int64_t size = get_filesize(section.fd());
            if (size < 0) fail_reading(state.tempfilename);
            verify_section(fields, check, crc, static_cast<uint64_t>(std::max<int64_t>(size - state.filepos, 0)));
        } else {
            state.chain_known = false;
        }
        break;
    case CopyResult::read_error:
    case CopyResult::input_changed:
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
    // Without the listing an existing output might be one of the sections:
    // refuse it rather than guess.
    FileId existing;
    const bool listed = note_sibling_sections();
    if (!listed && file_id_of_path(state.outfilename, existing)) fail_writing(state.outfilename);
    if (is_input_file(state.outfilename)) fail_writing(state.outfilename);
    FileHandle output;
    if (create_output(state.outfilename, output) != CreateResult::ok) fail_writing(state.outfilename);
    FileId output_id;
    if (!file_id_of(output.fd(), output_id)) fail_writing(state.outfilename);
    std::vector<unsigned char> block(copy_block_size);
    state.chain_known = true;  // nothing before section 1: a running value of 0

    // The bound is read again on every pass: a later header may move it.
    for (int64_t number = 1; number <= state.section_num; ++number) {
        state.i = static_cast<int32_t>(number);
        build_section_name(state.infilename);
        FileHandle section = open_section();
        FileId section_id;
        if (!file_id_of(section.fd(), section_id)) fail_reading(state.tempfilename);
        if (section_id == output_id) fail_writing(state.outfilename);
        state.inputs.push_back(section_id);
        copy_section(section, output.fd(), block);
        if (!section.close()) fail_reading(state.tempfilename);
    }

    std::printf("%s\n\n", rule);
    const int64_t size = get_filesize(output.fd());
    if (size < 0) fail_writing(state.outfilename);
    std::printf("Output file size : %lld\n", static_cast<long long>(size));
    if (!output.close()) fail_writing(state.outfilename);
    if (!state.damaged.empty()) {
        std::string lines;
        for (const std::string& name : state.damaged) lines += format("\nChecksum error in section : %s\n", name.c_str());
        fail(1, lines);
    }
    std::printf("Done.\n");

    if (state.uudecode == 1) {
        std::printf("\nUUdecoding \"%s\"...\n", state.outfilename);
        copy_text(state.infilename, state.outfilename);
    }
}
