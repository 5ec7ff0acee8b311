#include "plivanto/combine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/console_text.h"
#include "shared/checksum.h"
#include "plivanto/combine_state.h"
#include "plivanto/copy_findings.h"
#include "plivanto/held_report.h"
#include "plivanto/input_files.h"
#include "plivanto/new_output.h"
#include "plivanto/section_prompt.h"
#include "plivanto/section_search.h"
#include "plivanto/section_chain.h"
#include "shared/progress.h"
#include "plivanto/read_ahead.h"
#include "plivanto/recovery_set.h"
#include "plivanto/recovery_rebuild.h"
#include "plivanto/repair.h"
#include "plivanto/run_report.h"
#include "shared/byte_buffer.h"
#include "shared/failure.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/write_gatherer.h"
#include "shared/section.h"
#include "shared/text.h"

namespace {

// Where the rebuilt file goes: under its name; with -c to standard output
// as it is verified, or, with -u too, to a scratch file the decoder reads.
Destination output_destination()
{
    if (!state.to_stdout) return Destination::named;
    return state.uudecode == 1 ? Destination::scratch : Destination::standard_output;
}

// What a failed write names: the rebuilt file, or standard output.
const char* written_name()
{
    return state.to_stdout && state.uudecode != 1 ? "standard output" : state.outfilename;
}

// The output's name, from a header: it may only name a file here, and may
// not hold bytes that would reach the console as commands. Kept as this
// platform keeps names (a DOS program's bytes in its letters on Windows).
void take_output_name(const std::string& header_name)
{
    const std::string name = name_read_from_file(header_name);
    if (has_control_byte(name.c_str())) fail_writing(shown_name(name.c_str()).c_str());
    if (is_refused_output_name(name.c_str())) fail_writing(name.c_str());
    const char* output = last_dos_component(name.c_str());
    if (std::strlen(output) >= sizeof state.outfilename) fail_writing(name.c_str());
    copy_text(state.outfilename, output);
}

// The first header on trial does not stand: the run starts over.
struct StartOver {};

// Header phase: the first line of the first section names the output and
// the last section. `as_it_stands`: one of another splitter's form is
// believed for now, and tried by the copy.
SetHeader read_first_section(bool as_it_stands)
{
    SetHeader set = as_it_stands ? read_set_header_as_it_stands(state.infilename, state.first_line)
                                 : read_set_header(state.infilename, state.first_line);
    hold_report(set.provisional);
    take_output_name(set.name);
    report(format("Output file name : %s\n", shown_name(state.outfilename).c_str()));
    if (set.has_last) {
        state.section_num = set.last;
        report(format("Last section : %ld\n", static_cast<long>(state.section_num)));
    }
    return set;
}

void build_section_name(const char* base)
{
    get_extension(state.i, state.extension);
    copy_text(state.tempfilename, built_section_name(base, state.i).c_str());
}

// True when the section being read is under the name built for it, not one
// typed at the console.
bool under_built_name()
{
    const size_t base = std::strlen(state.infilename);
    return std::strncmp(state.tempfilename, state.infilename, base) == 0 &&
           std::strcmp(state.tempfilename + base, state.extension) == 0;
}

// The name the search found for the section being read, as the name to
// read it under; false when there is none.
bool take_found_section(const std::string& found)
{
    if (found.empty() || found.size() >= sizeof state.tempfilename) return false;
    copy_text(state.tempfilename, found.c_str());
    return true;
}

// Only a regular file is read as a section: anything else is refused at
// once, before a read could wait on it forever. A section the user asks to
// rebuild from recovery sections comes back closed.
FileHandle open_section(GatheredOutput& output, ProgressMeter& meter, FileInfo& info, CopyFindings& findings)
{
    FileHandle section;
    const Opened opened = open_to_read(state.tempfilename, section, info);
    if (opened == Opened::other_kind) fail_reading(state.tempfilename);
    if (opened == Opened::regular) return section;
    // Nobody is asked on behalf of a first header on trial: the other
    // sections' headers decide first.
    if (report_is_held()) throw StartOver();
    // A file whose header says it is this section serves it, whatever its
    // name; the user is asked only for what none serves.
    if (take_found_section(findings.search.find(state.i, &findings.chain))) {
        section = open_regular_for_reading(state.tempfilename);
        if (section.is_open() && !file_info(section.fd(), info)) fail_reading(state.tempfilename);
        if (section.is_open()) return section;
        // Gone since: the user is asked for it under its own name.
        build_section_name(state.infilename);
    }
    // What was copied so far is in the output while the user is asked.
    if (!output.flush()) fail_writing(written_name());
    if (recovery_rebuilds_the_rest(findings, state.infilename, state.i, state.section_num) &&
        rebuilt_unasked(findings, state.i, state.tempfilename)) {
        findings.lost = state.i;
        return FileHandle();
    }
    meter.pause();
    const bool can_rebuild = could_rebuild(findings.recovery(), {state.i});
    const PromptAnswer answer = ask_for_section(state.tempfilename, state.extension, can_rebuild);
    meter.resume();
    if (answer.rebuild) {
        findings.lost = state.i;
        return FileHandle();
    }
    copy_text(state.tempfilename, answer.path.c_str());
    switch (open_to_read(state.tempfilename, section, info)) {
    case Opened::regular:
        return section;
    case Opened::other_kind:
        fail_reading(state.tempfilename);
    case Opened::missing:
        break;
    }
    fail(1, format("\nError reading file : %s. Program terminated.\n", state.tempfilename));
}

// The payload of a section that the header read brought in whole: it is
// gathered with the others, so many small sections cost few writes.
void append_payload(const unsigned char* data, size_t size, GatheredOutput& output, uint32_t* crc)
{
    if (crc != nullptr) *crc = crc32_update(*crc, data, size);
    if (!output.append(data, size)) fail_writing(written_name());
}

// Where the payload (from state.filepos on) begins in the block, when the
// header read brought in all of it.
std::optional<size_t> payload_in_window(const FileInfo& info, const BlockWindow& window)
{
    const int64_t read_end = window.start + static_cast<int64_t>(window.length);
    if (read_end != info.size || state.filepos < window.start) return std::nullopt;
    return static_cast<size_t>(std::min<int64_t>(state.filepos - window.start, static_cast<int64_t>(window.length)));
}

// Copies the payload from state.filepos on; `window` is what the header
// read brought in. To standard output the bytes are counted as they go:
// the gathered ones by the gatherer, a kernel copy once it is done.
void copy_payload(const FileHandle& section, const FileInfo& info, const BlockWindow& window, GatheredOutput& output,
                  CopyBlock block, uint32_t* crc, bool streaming)
{
    const int64_t read_end = window.start + static_cast<int64_t>(window.length);
    if (const std::optional<size_t> from = payload_in_window(info, window)) {
        append_payload(block.data() + *from, window.length - *from, output, crc);
        return;
    }
    if (!output.flush()) fail_writing(written_name());
    if (state.filepos != read_end && !seek_to(section.fd(), state.filepos)) fail_reading(state.tempfilename);
    copy_to_end_or_fail(section.fd(), output.fd(), block, state.tempfilename, written_name(), crc);
    if (streaming) count_sent(std::max<int64_t>(info.size - state.filepos, 0));
}

// The CRC of the payload from state.filepos on, read without a byte going
// out; the section is left where the header read left it.
uint32_t payload_crc(const FileHandle& section, const FileInfo& info, const BlockWindow& window, CopyBlock block)
{
    uint32_t crc = 0;
    if (const std::optional<size_t> from = payload_in_window(info, window)) {
        return crc32_update(crc, block.data() + *from, window.length - *from);
    }
    // The copy reads again from where the header read ended.
    const int64_t read_end = window.start + static_cast<int64_t>(window.length);
    if (!seek_to(section.fd(), state.filepos) || read_to_end(section.fd(), block, &crc) < 0 ||
        !seek_to(section.fd(), read_end)) {
        fail_reading(state.tempfilename);
    }
    return crc;
}

// Copy phase: the header token of every section, then its payload, then
// the chain's verdict on it. With `already_read`, the section's first read
// was made ahead, and is in `block`.
void copy_section(const FileHandle& section, const FileInfo& info, GatheredOutput& output, ProgressMeter& meter,
                  CopyBlock block, CopyFindings& findings, std::optional<size_t> already_read)
{
    BlockWindow window;
    const SectionHeader header = read_section_header(section.fd(), state.first_line, block, &window, already_read);
    switch (header.token) {
    case TokenResult::found:
    case TokenResult::none:
        break;
    case TokenResult::too_long:
        // In a set with check values that is damage the recovery sections
        // may mend: the repair rewrites the whole file.
        if (findings.chain.carries_check_values() && findings.recovery().found) {
            findings.damaged.emplace_back(state.tempfilename);
            findings.damaged_numbers.push_back(state.i);
            return;
        }
        fail(1, format("\nSection header too long (over 255 characters) : %s\n", state.tempfilename));
    case TokenResult::read_error:
        fail_reading(state.tempfilename);
    }

    // Field 2 is not used here: a later header never renames the output, so
    // the file created is the one reported and decoded.
    // A header of krovet's in a set whose first header reads as another
    // splitter's: that one is damaged, and the others decide.
    if (report_is_held() && header.form != HeaderForm::plain) throw StartOver();
    const HeaderFields& fields = header.fields;
    if (fields.number != nullptr) {
        meter.pause();
        report_processing(state.tempfilename, state.i);
        meter.resume();
    }
    // A later header may move the last section only in a set without check
    // values: in one with them, the set's count is the headers' that hold,
    // and a header saying otherwise is damaged, not obeyed.
    const bool trusted_count = !findings.chain.carries_check_values() && header.form != HeaderForm::damaged;
    if (const char* last = fields.last; last != nullptr && trusted_count) state.section_num = read_number(last);
    if (const char* offset = fields.offset) {
        state.filepos = read_number(offset);
        if (state.filepos < 0) fail_not_a_section();
    }
    SectionFacts facts;
    facts.payload = static_cast<uint64_t>(std::max<int64_t>(info.size - state.filepos, 0));
    // To standard output nothing goes before it is judged where it can be
    // (a set with check values, or a header that has them or is damaged):
    // what went out cannot be taken back.
    const bool judge_first = findings.streaming && (findings.chain.carries_check_values() || header.checked ||
                                                    header.form == HeaderForm::damaged);
    uint32_t crc = 0;
    if (!judge_first) {
        copy_payload(section, info, window, output, block, header.checked ? &crc : nullptr, findings.streaming);
    } else if (header.checked) {
        crc = payload_crc(section, info, window, block);
    }

    facts.number = state.i;
    facts.header = &header;
    facts.crc = crc;
    facts.size = info.size;
    const Judgement judgement = findings.chain.judge(facts);
    // Sections read before the first one with check values have lost theirs.
    for (const int32_t recalled : findings.chain.take_recalled()) {
        findings.damaged.push_back(name_read_for(findings, state.infilename, recalled));
        findings.damaged_numbers.push_back(recalled);
    }
    if (judgement.verdict != Verdict::ok && judgement.verdict != Verdict::unverified) {
        findings.damaged.emplace_back(state.tempfilename);
        findings.damaged_numbers.push_back(state.i);
    }
    if (judge_first && findings.damaged.empty()) {
        // Read again as it goes out: a section changed since it was judged
        // is never sent as judged.
        uint32_t sent_crc = 0;
        copy_payload(section, info, window, output, block, header.checked ? &sent_crc : nullptr, true);
        if (sent_crc != crc) fail_reading(state.tempfilename);
    }
}

// What the sections under their built names hold, for the meter: asked
// only where a meter can be shown, and only of the numbers the directory
// holds (up to the first one not found, when it cannot be listed), so that
// a header's count cannot keep the run from starting.
uint64_t expected_payload()
{
    if (!meter_can_be_drawn()) return 0;
    uint64_t total = 0;
    for_present_sections(present_sections(state.infilename), state.section_num, [&total](int32_t number) {
        FileInfo info;
        const std::string name = section_file_name(state.infilename, number);
        FileHandle section = open_for_reading(name.c_str());
        if (!section.is_open() || !file_info(section.fd(), info)) return false;
        total += static_cast<uint64_t>(info.size);
        return true;
    });
    return total;
}

void copy_sections(const SetHeader& set, GatheredOutput& output, const NewOutput& file, CopyFindings& findings)
{
    const int out = output.fd();
    const bool streaming = findings.streaming;
    ProgressMeter meter(expected_payload(), [out, streaming] {
        const int64_t done = streaming ? bytes_sent() : get_filesize(out);
        return static_cast<uint64_t>(std::max<int64_t>(done, 0));
    });
    ByteBuffer<unsigned char> block(copy_block_size);
    ReadAhead ahead(state.infilename);
    // The bound is read again on every pass: a later header may move it.
    for (int64_t number = 1; number <= state.section_num; ++number) {
        state.i = static_cast<int32_t>(number);
        build_section_name(state.infilename);
        // Sections are read ahead up to the last as the first header gives
        // it. In a set without check values a later header may move it:
        // what was read ahead past a lower last is let go unread, and past
        // the first bound the loop reads each section itself.
        ahead.begin(state.i, state.section_num);
        SectionAhead read;
        if (!ahead.take(state.i, state.tempfilename, block, read)) {
            read.file = open_section(output, meter, read.info, findings);
            if (!read.file.is_open()) return;  // to be rebuilt from the recovery sections
        }
        const FileHandle& section = read.file;
        const FileInfo& info = read.info;
        findings.read_through = state.i;
        if (!under_built_name()) findings.read_as[state.i] = state.tempfilename;
        // Never the output itself, nor the file it is to replace.
        if (info.id == file.id() || file.replaces(info.id)) fail_writing(state.outfilename);
        note_input(info.id);
        findings.first_section_read = findings.first_section_read || info.id == set.identity;
        copy_section(section, info, output, meter, block, findings, read.already_read);
        if (!read.close()) fail_reading(state.tempfilename);
        if (number == 1) findings.first_read = state.tempfilename;
    }
    ahead.stop();
    // A section of this very cut after the last: the first header's count
    // of sections is damaged, and the file is not whole.
    if (findings.chain.continues_past(state.infilename, state.section_num, block)) {
        findings.damaged.push_back(findings.first_read);
    }
    // Every header up to the last read as another splitter's: the first
    // stands where nothing past the last, and no recovery section, is
    // krovet's.
    if (report_is_held()) {
        if (!plain_first_header_stands(state.infilename, state.section_num, set.identity)) throw StartOver();
        release_report(state.infilename);
    }
    if (!output.flush()) fail_writing(written_name());
}

// Commits the rebuilt file and reports it done; with -u it stays open for
// the decoder.
void finish_output(NewOutput& output)
{
    if (state.uudecode == 1) {
        state.rebuilt = output.commit_keeping_open();
    } else {
        output.commit();
    }
    say("Done.\n");
    if (state.uudecode == 1) {
        say(format("\nUUdecoding \"%s\"...\n", shown_name(state.outfilename).c_str()));
        copy_text(state.infilename, state.outfilename);
    }
}

// A recovery section named first: its set, rebuilt from whatever of it
// lies beside it, the first data section missing or not.
void combine_from_recovery_section(const std::string& base, const RecoveryHeader& named)
{
    take_output_name(named.name);
    FileId identity;
    if (!file_id_of_path(state.infilename, identity)) fail_reading(state.infilename);
    say(format("Output file name : %s\n", shown_name(state.outfilename).c_str()));
    if (base.size() >= sizeof state.infilename) fail_reading(state.infilename);
    copy_text(state.infilename, base.c_str());
    SetHeader set;
    set.name = named.name;
    set.checked = true;
    set.identity = identity;
    CopyFindings findings(set, base);
    const RecoverySet& recovery = findings.recovery();
    if (!recovery.found) fail_reading(state.infilename);
    state.section_num = recovery.plan.data_sections;
    say(format("Last section : %ld\n", static_cast<long>(state.section_num)));
    say(format("\n%s\n", rule));
    note_input(identity);
    note_section_base(state.infilename);
    NewOutput output(state.outfilename, output_destination(), state.data_out);
    findings.streaming = output.destination() == Destination::standard_output;
    rebuild_with_recovery(output, findings, set.name, state.section_num, 0);
    finish_output(output);
}

// A recovery section named first: true when its set is rebuilt from
// whatever of it lies beside it. Where the first data section is there,
// the run goes from it instead, as if it had been named: its header (or
// the other sections', where it is damaged) says what the set is, never a
// recovery section's, which may be of another cut.
bool combine_named_recovery_section()
{
    std::string base;
    if (!has_recovery_extension(state.infilename, base)) return false;
    const std::string first = first_data_section_beside(state.infilename);
    if (!first.empty() && first.size() < sizeof state.infilename) {
        copy_text(state.infilename, first.c_str());
        return false;
    }
    RecoveryHeader named;
    std::string named_base;
    // Where its own header does not hold, another of its set's tells what
    // the set is, and it is not read as a data section.
    if (!read_as_recovery_section(state.infilename, named_base, named) && !find_recovery_header(base, named)) {
        fail(1, format("\nSection header damaged, and no other section's header holds : %s\n", state.infilename));
    }
    combine_from_recovery_section(base, named);
    return true;
}

// What a run that starts over starts from.
struct StartingState {
    std::string infilename;
    int32_t section_num;
};

void combine_set(bool as_it_stands)
{
    const std::string first_section = state.infilename;
    const SetHeader set = read_first_section(as_it_stands);
    note_input(set.identity);
    report(format("\n%s\n", rule));

    state.infilename[base_name_length(state.infilename)] = '\0';
    note_section_base(state.infilename);
    NewOutput output(state.outfilename, output_destination(), state.data_out);

    CopyFindings findings(set, state.infilename);
    findings.streaming = output.destination() == Destination::standard_output;
    // A set with check values holds at least one section: a first header
    // that says otherwise is damaged, not an empty file.
    if (counts_no_sections_though_checked(set)) findings.damaged.push_back(first_section);
    GatheredOutput gathered(output.fd(), findings.streaming ? &sent_count() : nullptr);
    copy_sections(set, gathered, output, findings);

    // A damaged header outvoted, in a file that was no section of the run.
    if (set.outvoted && !findings.first_section_read) findings.damaged.push_back(first_section);
    const bool repairable = findings.lost != 0 ||
                            (!findings.damaged_numbers.empty() && findings.recovery().found);
    if (repairable) {
        rebuild_with_recovery(output, findings, set.name, set.last,
                              findings.lost != 0 ? findings.lost : INT32_MAX);
    } else {
        report_size(output);
    }
    // A damaged rebuild is not kept: nothing but the original ever stands
    // under its name.
    if (!repairable && !findings.damaged.empty()) fail(1, checksum_error_lines(findings.damaged));
    finish_output(output);
}

void combine()
{
    if (combine_named_recovery_section()) return;
    const StartingState start{state.infilename, state.section_num};
    try {
        try {
            // What went to standard output cannot be taken back: there,
            // every header is looked at first.
            combine_set(!state.to_stdout);
        } catch (const StartOver&) {
            // Only what a run that had looked at every header first would
            // have shown is shown.
            drop_report();
            copy_text(state.infilename, start.infilename.c_str());
            state.section_num = start.section_num;
            state.first_line[0] = '\0';
            state.outfilename[0] = '\0';
            state.filepos = 0;
            combine_set(false);
        }
    } catch (const Failure&) {
        release_report(state.infilename);
        throw;
    }
}

}  // namespace

void do_combine()
{
    try {
        combine();
    } catch (Failure& failure) {
        if (state.to_stdout && state.uudecode != 1) failure.message += sent_only_line();
        throw;
    }
}
