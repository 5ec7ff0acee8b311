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
#include "plivanto/input_files.h"
#include "plivanto/new_output.h"
#include "plivanto/section_search.h"
#include "plivanto/section_set.h"
#include "shared/progress.h"
#include "plivanto/read_ahead.h"
#include "plivanto/recovery_set.h"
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

[[noreturn]] void fail_not_a_section()
{
    fail(1, "\nNon-krovetted input file section. Program terminated.\n");
}

// While a first header of another splitter's form is on trial, the report
// is held back: shown once the header stands, dropped when the run starts
// over from the other sections' headers, so that either way the report is
// the one a run that had looked at them first would print. Nobody is asked
// for a section meanwhile, so every section read is under its built name:
// its Processing line is kept as its number alone, in runs, which keeps a
// set of 50,000 sections from holding its whole report in memory.
struct HeldReport {
    struct Piece {
        std::string text;  // shown before the run
        int32_t first = 0;
        int32_t last = -1;  // of the sections whose Processing lines follow
    };
    bool holding = false;
    std::vector<Piece> pieces;
};
HeldReport held;

void report(const std::string& text)
{
    if (held.holding) {
        held.pieces.push_back({text, 0, -1});
    } else {
        say_text(text);
    }
}

void report_processing(const char* name)
{
    if (!held.holding) {
        say("Processing %s ...\n", shown_name(name).c_str());
        return;
    }
    // A run goes on where the last piece's run ends just before (a piece
    // of text alone has none: its last is -1).
    if (held.pieces.empty() || held.pieces.back().last + 1 != state.i) held.pieces.push_back({"", state.i, state.i - 1});
    held.pieces.back().last = state.i;
}

void release_report()
{
    for (const HeldReport::Piece& piece : held.pieces) {
        say_text(piece.text);
        for (int32_t n = piece.first; n <= piece.last; ++n) {
            char extension[extension_buffer_size];
            get_extension(n, extension);
            const std::string name = std::string(state.infilename) + extension;
            say("Processing %s ...\n", shown_name(name.c_str()).c_str());
        }
    }
    held = HeldReport();
}

// With -c, the bytes of the file gone to standard output so far: only
// those of sections that held, in order (the meter reads it too).
std::atomic<int64_t> bytes_sent{0};

// Where the rebuilt file goes: under its name; with -c to standard output
// as it is verified, or, with -u too, to a scratch file the decoder reads.
Destination output_destination()
{
    if (!state.to_stdout) return Destination::named;
    return state.uudecode == 1 ? Destination::scratch : Destination::standard_output;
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
    held.holding = set.provisional;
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
    if (std::strlen(base) + std::strlen(state.extension) >= sizeof state.tempfilename) {
        fail(1, "\nSection file name too long (over 255 characters). Program terminated.\n");
    }
    copy_text(state.tempfilename, base);
    append_text(state.tempfilename, state.extension);
}

// True when the section being read is under the name built for it, not one
// typed at the console.
bool under_built_name()
{
    const size_t base = std::strlen(state.infilename);
    return std::strncmp(state.tempfilename, state.infilename, base) == 0 &&
           std::strcmp(state.tempfilename + base, state.extension) == 0;
}

// Asks at the console for the path of a section not found under its name.
// At the end of the input the built name stays and is tried once more.
// The answer is the text before the first NUL or line end (LF or CR LF)
// of one line; the rest of the line is read and dropped. Where recovery
// sections can rebuild the section, the prompt says so, and an empty
// answer or the end of the input asks for that: then true.
bool ask_for_section(bool can_rebuild)
{
    std::printf("\nError reading file : %s\n", shown_name(state.tempfilename).c_str());
    if (can_rebuild) {
        std::printf("Enter the section[ %s ] (w/ full path, or none to rebuild it) : ", state.extension);
    } else {
        std::printf("Enter the section[ %s ] (w/ full path) : ", state.extension);
    }
    std::fflush(stdout);
    int c = std::getc(stdin);
    if (c == EOF && can_rebuild) {
        // No answer is coming: the report goes on below the prompt.
        std::printf("\n");
        return true;
    }
    if (c == EOF) return false;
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
    if (answer.empty() && can_rebuild) return true;
    copy_text(state.tempfilename, answer.c_str());
    return false;
}

// What the run has found so far beyond the bytes copied: the chain that
// judges each section, and the names, as read, of those that failed.
struct Verification {
    Verification(const SetHeader& set, std::string base)
        : chain(set), search(base, set), set_name(set.name), base(std::move(base))
    {
    }
    SectionChain chain;
    // The files that serve a section not found under its name.
    SectionSearch search;
    std::vector<std::string> damaged;
    std::vector<int32_t> damaged_numbers;
    // Sections 1 to `read_through` were read, each under its built name
    // unless `read_as` holds the name typed for it: a name per section would
    // cost more memory than the rest of a run of many small sections.
    int32_t read_through = 0;
    std::map<int32_t, std::string> read_as;
    std::string first_read;  // the name section 1 was read under
    bool first_section_read = false;  // the file named first was one of the sections read
    // The recovery sections beside the set, looked for once there is a need.
    const RecoverySet& recovery()
    {
        if (!recovery_looked_for) recovery_set = find_recovery_sections(base, set_name);
        recovery_looked_for = true;
        return recovery_set;
    }
    // With -c: a section goes out only once the chain has judged it, and
    // only while every one before it held.
    bool streaming = false;
    int32_t lost = 0;  // the first section to rebuild, once known
    // The sections the recovery sections rebuild with nobody asked, sorted.
    std::vector<int32_t> unasked;

private:
    std::string set_name;
    std::string base;
    bool recovery_looked_for = false;
    RecoverySet recovery_set;
};

// The name section `number`, already read, was read under: typed, or built.
std::string name_read_for(const Verification& verification, int32_t number)
{
    const auto typed = verification.read_as.find(number);
    return typed != verification.read_as.end() ? typed->second : section_file_name(state.infilename, number);
}

// Whether the recovery sections rebuild every section from `from` on that
// is neither under its built name nor found by its header, together with
// those found damaged so far: then nobody is asked for any of them, and
// `unasked` holds them.
bool recovery_rebuilds_the_rest(Verification& verification, int32_t from)
{
    const RecoverySet& recovery = verification.recovery();
    if (!recovery.found) return false;
    const PresentSections present = present_sections(state.infilename);
    if (!present.listed) return false;
    int32_t most = 0;  // no cut rebuilds a section past its own count
    for (const RecoveryCut& cut : recovery.cuts) most = std::max(most, cut.plan.data_sections);
    std::vector<int32_t> bad = verification.damaged_numbers;
    const size_t damaged = bad.size();
    auto held_at = std::lower_bound(present.numbers.begin(), present.numbers.end(), from);
    for (int64_t number = from; number <= state.section_num; ++number) {
        while (held_at != present.numbers.end() && *held_at < number) ++held_at;
        if (held_at != present.numbers.end() && *held_at == number) continue;
        if (!verification.search.candidates(static_cast<int32_t>(number)).empty()) continue;
        if (number > most) return false;
        bad.push_back(static_cast<int32_t>(number));
    }
    if (!could_rebuild(recovery, bad)) return false;
    verification.unasked.assign(bad.begin() + static_cast<std::ptrdiff_t>(damaged), bad.end());
    return true;
}

// Whether section `number`, not found, is one the recovery sections
// rebuild with nobody asked; the report says so where the prompt would be.
bool rebuilt_unasked(const Verification& verification, int32_t number, const char* name)
{
    if (!std::binary_search(verification.unasked.begin(), verification.unasked.end(), number)) return false;
    print_beside_meter("\nSection not found, to be rebuilt from the recovery sections : %s\n", shown_name(name).c_str());
    return true;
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
FileHandle open_section(GatheredOutput& output, ProgressMeter& meter, FileInfo& info, Verification& verification)
{
    FileHandle section = open_for_reading(state.tempfilename);
    // Out of descriptors or memory the section may well be there: that is a
    // failure to read it, not a section to ask for.
    if (!section.is_open() && open_ran_out_of_resources()) fail_reading(state.tempfilename);
    if (!section.is_open()) {
        // Nobody is asked on behalf of a first header on trial: the other
        // sections' headers decide first.
        if (held.holding) throw StartOver();
        // A file whose header says it is this section serves it, whatever
        // its name; the user is asked only for what none serves.
        if (take_found_section(verification.search.find(state.i, &verification.chain))) {
            section = open_regular_for_reading(state.tempfilename);
            // Gone since: the user is asked for it under its own name.
            if (!section.is_open()) build_section_name(state.infilename);
        }
    }
    if (!section.is_open()) {
        // What was copied so far is in the output while the user is asked.
        if (!output.flush()) fail_writing(state.outfilename);
        if (recovery_rebuilds_the_rest(verification, state.i) &&
            rebuilt_unasked(verification, state.i, state.tempfilename)) {
            verification.lost = state.i;
            return FileHandle();
        }
        meter.pause();
        const bool can_rebuild = could_rebuild(verification.recovery(), {state.i});
        const bool rebuild = ask_for_section(can_rebuild);
        meter.resume();
        if (rebuild) {
            verification.lost = state.i;
            return FileHandle();
        }
        section = open_for_reading(state.tempfilename);
        if (!section.is_open()) {
            fail(1, format("\nError reading file : %s. Program terminated.\n", state.tempfilename));
        }
    }
    if (!file_info(section.fd(), info) || !info.regular) fail_reading(state.tempfilename);
    return section;
}

// The payload of a section that the header read brought in whole: it is
// gathered with the others, so many small sections cost few writes.
void append_payload(const unsigned char* data, size_t size, GatheredOutput& output, uint32_t* crc)
{
    if (crc != nullptr) *crc = crc32_update(*crc, data, size);
    if (!output.append(data, size)) fail_writing(state.outfilename);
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
// read brought in.
void copy_payload(const FileHandle& section, const FileInfo& info, const BlockWindow& window, GatheredOutput& output,
                  CopyBlock block, uint32_t* crc)
{
    const int64_t read_end = window.start + static_cast<int64_t>(window.length);
    if (const std::optional<size_t> from = payload_in_window(info, window)) {
        append_payload(block.data() + *from, window.length - *from, output, crc);
        return;
    }
    if (!output.flush()) fail_writing(state.outfilename);
    if (state.filepos != read_end && !seek_to(section.fd(), state.filepos)) fail_reading(state.tempfilename);
    switch (copy_to_end(section.fd(), output.fd(), block, crc)) {
    case CopyResult::ok:
        break;
    case CopyResult::read_error:
    case CopyResult::input_changed:
        fail_reading(state.tempfilename);
    case CopyResult::write_error:
        fail_writing(state.outfilename);
    }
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
                  CopyBlock block, Verification& verification, std::optional<size_t> already_read)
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
        if (verification.chain.carries_check_values() && verification.recovery().found) {
            verification.damaged.emplace_back(state.tempfilename);
            verification.damaged_numbers.push_back(state.i);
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
    if (held.holding && header.form != HeaderForm::plain) throw StartOver();
    const HeaderFields& fields = header.fields;
    if (fields.progress != nullptr) {
        meter.pause();
        report_processing(state.tempfilename);
        meter.resume();
    }
    // A later header may move the last section only in a set without check
    // values: in one with them, the set's count is the headers' that hold,
    // and a header saying otherwise is damaged, not obeyed.
    const bool trusted_count = !verification.chain.carries_check_values() && header.form != HeaderForm::damaged;
    if (const char* last = fields.last; last != nullptr && trusted_count) state.section_num = read_number(last);
    if (const char* offset = fields.offset) {
        state.filepos = read_number(offset);
        if (state.filepos < 0) fail_not_a_section();
    }
    SectionFacts facts;
    facts.payload = static_cast<uint64_t>(std::max<int64_t>(info.size - state.filepos, 0));
    // To standard output nothing goes before it is judged: what went out
    // cannot be taken back.
    const bool judge_first = verification.streaming && verification.chain.carries_check_values();
    uint32_t crc = 0;
    if (!judge_first) {
        copy_payload(section, info, window, output, block, header.checked ? &crc : nullptr);
        if (verification.streaming) bytes_sent += static_cast<int64_t>(facts.payload);
    } else if (header.checked) {
        crc = payload_crc(section, info, window, block);
    }

    facts.number = state.i;
    facts.header = &header;
    facts.crc = crc;
    facts.size = info.size;
    const Judgement judgement = verification.chain.judge(facts);
    // Sections read before the first one with check values have lost theirs.
    for (const int32_t recalled : verification.chain.take_recalled()) {
        verification.damaged.push_back(name_read_for(verification, recalled));
        verification.damaged_numbers.push_back(recalled);
    }
    if (judgement.verdict != Verdict::ok && judgement.verdict != Verdict::unverified) {
        verification.damaged.emplace_back(state.tempfilename);
        verification.damaged_numbers.push_back(state.i);
    }
    if (judge_first && verification.damaged.empty()) {
        copy_payload(section, info, window, output, block, nullptr);
        bytes_sent += static_cast<int64_t>(facts.payload);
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

void copy_sections(const SetHeader& set, GatheredOutput& output, const NewOutput& file, Verification& verification)
{
    const int out = output.fd();
    const bool streaming = verification.streaming;
    ProgressMeter meter(expected_payload(), [out, streaming] {
        const int64_t done = streaming ? bytes_sent.load() : get_filesize(out);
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
            read.file = open_section(output, meter, read.info, verification);
            if (!read.file.is_open()) return;  // to be rebuilt from the recovery sections
        }
        const FileHandle& section = read.file;
        const FileInfo& info = read.info;
        verification.read_through = state.i;
        if (!under_built_name()) verification.read_as[state.i] = state.tempfilename;
        // Never the output itself, nor the file it is to replace.
        if (info.id == file.id() || file.replaces(info.id)) fail_writing(state.outfilename);
        note_input(info.id);
        verification.first_section_read = verification.first_section_read || info.id == set.identity;
        copy_section(section, info, output, meter, block, verification, read.already_read);
        if (!read.close()) fail_reading(state.tempfilename);
        if (number == 1) verification.first_read = state.tempfilename;
    }
    ahead.stop();
    // A section of this very cut after the last: the first header's count
    // of sections is damaged, and the file is not whole.
    if (verification.chain.continues_past(state.infilename, state.section_num, block)) {
        verification.damaged.push_back(verification.first_read);
    }
    // Every header up to the last read as another splitter's: the first
    // stands where nothing past the last, and no recovery section, is
    // krovet's.
    if (held.holding) {
        if (!plain_first_header_stands(state.infilename, state.section_num, set.identity)) throw StartOver();
        release_report();
    }
    if (!output.flush()) fail_writing(state.outfilename);
}

void report_size(const NewOutput& output)
{
    say("%s\n\n", rule);
    const bool streamed = output.destination() == Destination::standard_output;
    const int64_t size = streamed ? bytes_sent.load() : get_filesize(output.fd());
    if (size < 0) fail_writing(state.outfilename);
    say("Output file size : %lld\n", static_cast<long long>(size));
}

// Why a repair did not give the file: the sections it could not rebuild,
// recovery sections it did not use, and what stopped it.
std::string repair_failure(const RepairResult& result)
{
    std::string lines;
    for (const std::string& name : result.unrepaired) {
        lines += format("\nChecksum error in section : %s\n", shown_name(name.c_str()).c_str());
    }
    for (const std::string& name : result.foreign) {
        lines += format("\nRecovery section from another cut : %s\n", shown_name(name.c_str()).c_str());
    }
    if (!result.undecided.empty()) {
        std::string names;
        for (const std::string& name : result.undecided) names += (names.empty() ? "" : ", ") + shown_name(name.c_str());
        return lines + format("\nRecovery sections disagree, and no sound section tells which holds : %s\n", names.c_str());
    }
    if (!result.mismatch.empty()) {
        return lines + format("\nRepaired file does not match the check value of section : %s\n",
                              shown_name(result.mismatch.c_str()).c_str());
    }
    if (result.lost == 0 && !lines.empty()) return lines;
    return lines + format("\nToo few recovery sections : %d lost or damaged, %d to rebuild them from\n", result.lost,
                          result.recoverable);
}

// The repaired file's bytes after those sent already, to standard output.
void send_rest(NewOutput& scratch, const NewOutput& output)
{
    ByteBuffer<unsigned char> block(copy_block_size);
    const FileHandle repaired = scratch.commit_keeping_open();
    const int64_t size = get_filesize(repaired.fd());
    if (size < 0 || !seek_to(repaired.fd(), bytes_sent.load())) fail_reading(state.outfilename);
    switch (copy_to_end(repaired.fd(), output.fd(), block)) {
    case CopyResult::ok:
        break;
    case CopyResult::read_error:
    case CopyResult::input_changed:
        fail_reading(state.outfilename);
    case CopyResult::write_error:
        fail_writing(state.outfilename);
    }
    bytes_sent = size;
}

// The sections, read again where they are sound and rebuilt where not,
// once a section is to be rebuilt or was found damaged: "Processing" lines
// for the sections after `shown_after`, then the report.
void rebuild_with_recovery(const NewOutput& output, Verification& verification, const std::string& set_name,
                           int32_t last, int32_t shown_after)
{
    const RecoverySet& recovery = verification.recovery();
    RepairSources sources;
    sources.built_name = [](int32_t number) { return section_file_name(state.infilename, number); };
    sources.name_of = [&](int32_t number) -> std::string {
        if (number == verification.lost) return "";
        if (number <= verification.read_through) {
            return name_read_for(verification, number);
        }
        state.i = number;
        build_section_name(state.infilename);
        if (open_for_reading(state.tempfilename).is_open()) return state.tempfilename;
        if (open_ran_out_of_resources()) fail_reading(state.tempfilename);
        // Past the section lost the chain does not follow on: a found file
        // is taken on its own check value, and the repair checks it again.
        if (take_found_section(verification.search.find(number, nullptr))) return state.tempfilename;
        if (rebuilt_unasked(verification, number, state.tempfilename)) return "";
        if (ask_for_section(could_rebuild(recovery, {number}))) return "";
        return state.tempfilename;
    };
    sources.shown = [shown_after](int32_t number, const std::string& name) {
        if (number > shown_after) say("Processing %s ...\n", shown_name(name.c_str()).c_str());
    };
    // Standard output takes no bytes out of order: the repair writes a
    // scratch file, whose bytes after those gone out already follow them.
    std::optional<NewOutput> scratch;
    if (output.destination() == Destination::standard_output) scratch.emplace(state.outfilename, Destination::scratch);
    const int repaired = scratch ? scratch->fd() : output.fd();
    RepairResult result = repair_into(repaired, recovery, set_name, last, sources);
    if (!result.whole && result.lost > result.recoverable && !verification.unasked.empty()) {
        // Damage found past the sections not found leaves too few to
        // rebuild them all: whoever answers the prompt may have them.
        std::fputs(repair_failure(result).c_str(), stdout);
        verification.unasked.clear();
        verification.lost = 0;
        result = repair_into(repaired, recovery, set_name, last, sources);
    }
    if (scratch && result.whole) send_rest(*scratch, output);
    report_size(output);
    if (!result.whole) fail(1, repair_failure(result));
    for (const RepairedSection& section : result.repaired) {
        std::printf("Repaired section : %s (%s)\n", shown_name(section.name.c_str()).c_str(), section.why);
    }
    for (const std::string& name : result.foreign) {
        std::printf("Recovery section from another cut : %s\n", shown_name(name.c_str()).c_str());
    }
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
        say("\nUUdecoding \"%s\"...\n", shown_name(state.outfilename).c_str());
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
    say("Output file name : %s\n", shown_name(state.outfilename).c_str());
    if (base.size() >= sizeof state.infilename) fail_reading(state.infilename);
    copy_text(state.infilename, base.c_str());
    SetHeader set;
    set.name = named.name;
    set.checked = true;
    set.identity = identity;
    Verification verification(set, base);
    const RecoverySet& recovery = verification.recovery();
    if (!recovery.found) fail_reading(state.infilename);
    state.section_num = recovery.plan.data_sections;
    say("Last section : %ld\n", static_cast<long>(state.section_num));
    say("\n%s\n", rule);
    note_input(identity);
    note_section_base(state.infilename);
    if (output_destination() == Destination::named && is_input_file(state.outfilename)) fail_writing(state.outfilename);
    NewOutput output(state.outfilename, output_destination(), state.data_out);
    verification.streaming = output.destination() == Destination::standard_output;
    rebuild_with_recovery(output, verification, set.name, state.section_num, 0);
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
    if (output_destination() == Destination::named && is_input_file(state.outfilename)) fail_writing(state.outfilename);
    NewOutput output(state.outfilename, output_destination(), state.data_out);

    Verification verification(set, state.infilename);
    verification.streaming = output.destination() == Destination::standard_output;
    // A set with check values holds at least one section: a first header
    // that says otherwise is damaged, not an empty file.
    if (counts_no_sections_though_checked(set)) verification.damaged.push_back(first_section);
    GatheredOutput gathered(output.fd());
    copy_sections(set, gathered, output, verification);

    // A damaged header outvoted, in a file that was no section of the run.
    if (set.outvoted && !verification.first_section_read) verification.damaged.push_back(first_section);
    const bool repairable = verification.lost != 0 ||
                            (!verification.damaged_numbers.empty() && verification.recovery().found);
    if (repairable) {
        rebuild_with_recovery(output, verification, set.name, set.last,
                              verification.lost != 0 ? verification.lost : INT32_MAX);
    } else {
        report_size(output);
    }
    // A damaged rebuild is not kept: nothing but the original ever stands
    // under its name.
    if (!repairable && !verification.damaged.empty()) {
        std::string lines;
        for (const std::string& name : verification.damaged) {
            lines += format("\nChecksum error in section : %s\n", name.c_str());
        }
        fail(1, lines);
    }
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
            held = HeldReport();
            copy_text(state.infilename, start.infilename.c_str());
            state.section_num = start.section_num;
            state.first_line[0] = '\0';
            state.outfilename[0] = '\0';
            state.filepos = 0;
            combine_set(false);
        }
    } catch (const Failure&) {
        release_report();
        throw;
    }
}

}  // namespace

void do_combine()
{
    bytes_sent = 0;
    try {
        combine();
    } catch (Failure& failure) {
        if (state.to_stdout && state.uudecode != 1) {
            failure.message += format("\nStandard output has the first %lld bytes only, not the whole file.\n",
                                      static_cast<long long>(bytes_sent.load()));
        }
        throw;
    }
}
