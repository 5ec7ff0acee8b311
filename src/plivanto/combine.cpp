#include "plivanto/combine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/checksum.h"
#include "plivanto/combine_state.h"
#include "plivanto/progress.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/section.h"
#include "shared/text.h"

namespace {

bool is_one_of_the_inputs(const FileId& id)
{
    for (const FileId& input : state.inputs) {
        if (input == id) return true;
    }
    return false;
}

// The sections of this split that lie beside the first one are inputs too.
// False when their directory cannot be listed.
bool note_sibling_sections()
{
    const std::string directory = native_directory_of(state.section_base);
    return numbered_files_in(directory.c_str(), native_entry_name_of(state.section_base), state.inputs);
}

}  // namespace

// Only a name that exists can be an input, so the sections' directory is
// listed only then; when it cannot be, the name is taken for one.
bool is_input_file(const char* name)
{
    FileId id;
    if (!file_id_of_path(name, id)) return false;
    if (is_one_of_the_inputs(id)) return true;
    if (!state.siblings_listed) {
        state.siblings_listed = true;
        if (!note_sibling_sections()) return true;
    }
    return is_one_of_the_inputs(id);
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
    FileInfo info;
    if (!first.is_open() || !file_info(first.fd(), info) || !info.regular) fail_reading(state.infilename);
    state.inputs.push_back(info.id);

    char bytes[first_line_read_size];
    const ssize_t n = read_fully(first.fd(), bytes, sizeof bytes);
    if (n < 0) fail_reading(state.infilename);
    if (!first.close()) fail_reading(state.infilename);
    // A longer line would give a cut name: refuse it rather than guess.
    if (!take_first_line(bytes, static_cast<size_t>(n), state.first_line)) {
        fail(1, format("\nSection header too long (over 254 characters) : %s\n", state.infilename));
    }

    state.first_checked = carries_check_values(state.first_line);
    state.set_checked = state.first_checked;
    const HeaderFields fields = split_header(state.first_line, false);
    const char* name = fields.name;
    if (name == nullptr) fail_not_a_section();
    // The name comes from a file: it may only name a file here, and may not
    // hold bytes that would reach the console as commands.
    if (has_control_byte(name)) fail_writing(without_control_bytes(name).c_str());
    const char* own_name = last_dos_component(name);
    if (is_unusable_file_name(own_name)) fail_writing(name);
    copy_text(state.first_name, name);
    copy_text(state.outfilename, own_name);
    std::printf("Output file name : %s\n", state.outfilename);

    if (const char* last = fields.last) {
        state.section_num = read_number(last);
        std::printf("Last section : %ld\n", static_cast<long>(state.section_num));
    }
    state.first_last = state.section_num;
    // A set with check values holds at least one section: a first header
    // that says otherwise is damaged, not an empty file.
    if (state.first_checked && state.first_last < 1) state.damaged.emplace_back(state.infilename);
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
FileHandle open_section(GatheredOutput& output, ProgressMeter& meter, FileInfo& info)
{
    FileHandle section = open_for_reading(state.tempfilename);
    if (!section.is_open()) {
        // What was copied so far is in the output while the user is asked.
        if (!output.flush()) fail_writing(state.outfilename);
        meter.pause();
        ask_for_section();
        meter.resume();
        section = open_for_reading(state.tempfilename);
        if (!section.is_open()) {
            fail(1, format("\nError reading file : %s. Program terminated.\n", state.tempfilename));
        }
        // Named as typed, should it turn out to have lost its check values.
        if (!state.set_checked) state.typed_names[state.i] = state.tempfilename;
    }
    if (!file_info(section.fd(), info) || !info.regular) fail_reading(state.tempfilename);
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

// The first section with check values makes them the set's: the sections
// before it without them are damaged, named as they were read.
void take_unchecked_as_damaged()
{
    state.set_checked = true;
    for (const int32_t number : state.unchecked) {
        const auto typed = state.typed_names.find(number);
        state.damaged.push_back(typed != state.typed_names.end() ? typed->second
                                                                 : section_file_name(state.section_base, number));
    }
    state.unchecked.clear();
    state.typed_names.clear();
}

// The payload of a section that the header read brought in whole: it is
// gathered with the others, so many small sections cost few writes.
void append_payload(const unsigned char* data, size_t size, GatheredOutput& output, uint32_t* crc)
{
    if (crc != nullptr) *crc = crc32_update(*crc, data, size);
    if (!output.append(data, size)) fail_writing(state.outfilename);
}

// Copy phase: the header token of every section, then its payload.
void copy_section(const FileHandle& section, const FileInfo& info, GatheredOutput& output, ProgressMeter& meter,
                  CopyBlock block)
{
    BlockWindow window;
    switch (read_header_token(section.fd(), state.first_line, block, &window)) {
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
    if (fields.progress != nullptr) {
        meter.pause();
        std::printf("Processing %s ...\n", state.tempfilename);
        meter.resume();
    }
    if (const char* last = fields.last) state.section_num = read_number(last);
    if (const char* offset = fields.offset) {
        state.filepos = read_number(offset);
        if (state.filepos < 0) fail_not_a_section();
    }
    CheckValues check;
    const bool verified = fields.offset != nullptr && read_check_values(fields.offset, check);
    uint32_t crc = 0;

    const int64_t read_end = window.start + static_cast<int64_t>(window.length);
    if (read_end == info.size && state.filepos >= window.start) {
        const auto from = static_cast<size_t>(std::min<int64_t>(state.filepos - window.start, static_cast<int64_t>(window.length)));
        append_payload(block.data() + from, window.length - from, output, verified ? &crc : nullptr);
    } else {
        if (!output.flush()) fail_writing(state.outfilename);
        if (state.filepos != read_end && !seek_to(section.fd(), state.filepos)) fail_reading(state.tempfilename);
        switch (copy_to_end(section.fd(), output.fd(), block, verified ? &crc : nullptr)) {
        case CopyResult::ok:
            break;
        case CopyResult::read_error:
        case CopyResult::input_changed:
            fail_reading(state.tempfilename);
        case CopyResult::write_error:
            fail_writing(state.outfilename);
        }
    }
    if (verified) {
        if (!state.set_checked) take_unchecked_as_damaged();
        verify_section(fields, check, crc, static_cast<uint64_t>(std::max<int64_t>(info.size - state.filepos, 0)));
    } else {
        // In a set whose sections carry check values, a section without
        // them has lost them: its header is damaged.
        if (state.set_checked) {
            state.damaged.emplace_back(state.tempfilename);
        } else {
            state.unchecked.push_back(state.i);
        }
        state.chain_known = false;
    }
}

// What the sections under their built names hold, for the meter: asked
// only where a meter can be shown, and only of the numbers the directory
// holds (up to the first one not found, when it cannot be listed), so that
// a header's count cannot keep the run from starting.
uint64_t expected_payload()
{
    if (::isatty(2) != 1) return 0;
    std::vector<int32_t> numbers;
    const bool listed = section_numbers_in(native_directory_of(state.infilename).c_str(), native_entry_name_of(state.infilename), numbers);
    uint64_t total = 0;
    const auto add = [&total](int64_t number) {
        FileInfo info;
        const std::string name = section_file_name(state.infilename, static_cast<int32_t>(number));
        FileHandle section = open_for_reading(name.c_str());
        if (!section.is_open() || !file_info(section.fd(), info)) return false;
        total += static_cast<uint64_t>(info.size);
        return true;
    };
    if (listed) {
        for (const int32_t number : numbers) {
            if (number >= 1 && number <= state.section_num) (void)add(number);
        }
    } else {
        for (int64_t number = 1; number <= state.section_num && add(number); ++number) {
        }
    }
    return total;
}

void copy_sections(GatheredOutput& output, const FileId& output_id)
{
    const int out = output.fd();
    ProgressMeter meter(expected_payload(), [out] { return static_cast<uint64_t>(std::max<int64_t>(get_filesize(out), 0)); });
    std::vector<unsigned char> block(copy_block_size);
    state.chain_known = true;  // nothing before section 1: a running value of 0
    // The bound is read again on every pass: a later header may move it.
    for (int64_t number = 1; number <= state.section_num; ++number) {
        state.i = static_cast<int32_t>(number);
        build_section_name(state.infilename);
        FileInfo info;
        FileHandle section = open_section(output, meter, info);
        if (info.id == output_id) fail_writing(state.outfilename);
        state.inputs.push_back(info.id);
        copy_section(section, info, output, meter, block);
        if (!section.close()) fail_reading(state.tempfilename);
        if (number == 1) state.first_read = state.tempfilename;
    }
    // A section of this very cut after the last: the first header's count
    // of sections is damaged, and the file is not whole.
    if (state.set_checked && state.chain_known && state.section_num >= 1 && state.section_num < INT32_MAX &&
        continues_cut(section_file_name(state.section_base, state.section_num + 1).c_str(), state.section_num + 1,
                      state.running, block)) {
        state.damaged.push_back(state.first_read);
    }
    if (!output.flush()) fail_writing(state.outfilename);
}

}  // namespace

void do_combine()
{
    read_first_section();
    std::printf("\n%s\n", rule);

    state.infilename[base_name_length(state.infilename)] = '\0';
    copy_text(state.section_base, state.infilename);
    if (is_input_file(state.outfilename)) fail_writing(state.outfilename);
    FileHandle output;
    if (create_output(state.outfilename, output) != CreateResult::ok) fail_writing(state.outfilename);
    FileId output_id;
    if (!file_id_of(output.fd(), output_id)) fail_writing(state.outfilename);

    GatheredOutput gathered(output.fd());
    try {
        copy_sections(gathered, output_id);
    } catch (const Failure&) {
        // The payloads copied before the failure stay in the output.
        (void)gathered.flush();
        throw;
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
