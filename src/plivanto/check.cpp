#include "plivanto/check.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plivanto/check_report.h"
#include "plivanto/cut_agreement.h"
#include "plivanto/input_files.h"
#include "plivanto/recovery_set.h"
#include "plivanto/repair.h"
#include "plivanto/section_search.h"
#include "plivanto/section_chain.h"
#include "plivanto/uu_text.h"
#include "shared/console_text.h"
#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/progress.h"
#include "shared/range_crc.h"
#include "shared/recovery_format.h"
#include "shared/section.h"
#include "shared/section_layout.h"
#include "shared/text.h"

namespace {

const char* const not_checked = "not checked: sections are missing";
const char* const not_checked_until_repaired = "not checked: sections are to be rebuilt";

// Where the line is looked for: the longest first line, its line end and a
// byte more.
constexpr size_t line_search_size = first_line_read_size + 2;

// The header's line end (LF, or CR LF as krovet writes it) comes right before
// the payload; or, in an aligned set, NUL fill runs from a single CR LF to
// the block the payload starts on. (A text-mode transfer that doubled the
// CR moved the fill: that line end matches no longer.)
bool line_end_matches_offset(int fd, int32_t offset)
{
    // One alignment block more than the searched part, so that the fill after a late line end is
    // in the buffer too.
    char bytes[line_search_size + alignment_block];
    const ssize_t n = read_at(fd, bytes, sizeof bytes, 0);
    if (n < 0) return false;
    const size_t searched = std::min(static_cast<size_t>(n), line_search_size);
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', searched));
    if (line_end == nullptr) return false;
    // The position just after the LF: an LF at index 59 gives 60, and a payload offset of 60 then
    // matches without any fill.
    const auto end = static_cast<int64_t>(line_end - bytes) + 1;
    if (end == offset) return true;
    // At least 3 bytes are needed before the byte ahead of the CR can be looked at.
    const bool single_cr = end >= 3 && bytes[end - 2] == '\r' && bytes[end - 3] != '\r';
    // The last test keeps the fill scan within the bytes really read when the file ends before its
    // payload offset.
    if (!single_cr || offset != static_cast<int64_t>(aligned_offset(static_cast<uint64_t>(end))) || n < offset) {
        return false;
    }
    return std::all_of(bytes + end, bytes + offset, [](char c) { return c == '\0'; });
}

// Bytes read so far, for the meter, which asks on a thread of its own.
using ReadCount = std::atomic<uint64_t>;

// A payload longer than this is read in steps of it, so that the meter
// moves within it too: from 128 MiB on the threads' start and end cost
// nothing measurable (1 GiB in the page cache: 24.5 ms in one, 24.8 in
// steps of 128 MiB, 27.1 in steps of 64).
constexpr int64_t counted_step = int64_t{128} << 20;

// Reads `fd` from `start` to its end as read_to_end does, extending `crc`,
// and counts every byte up to its end into `read` (the header before
// `start` too). Where the CRC alone is wanted and the platform reads one
// file on several threads, it is read so, a step at a time; otherwise each
// block read is counted. Returns the bytes from `start`, or -1 on a read
// error.
int64_t read_counted(int fd, int64_t start, CopyBlock block, uint32_t& crc, ReadCount& read, const BlockVisitor& each)
{
    read += static_cast<uint64_t>(start);
    if (!seek_to(fd, start)) return -1;
    const bool on_threads = !each && ranges_read_on_threads();
    int64_t at = start;
    if (on_threads) {
        // A step that fails is read again below, block by block, where a
        // read error shows as such and a file cut short as a short payload.
        for (const int64_t size = get_filesize(fd); size - at > counted_step; at += counted_step) {
            uint32_t step_crc = 0;
            if (!crc_of_range(fd, at, at + counted_step, step_crc)) break;
            crc = crc32_join(crc, step_crc, counted_step);
            read += counted_step;
        }
        if (at != start && !seek_to(fd, at)) return -1;
    }
    const int64_t rest = on_threads ? read_to_end(fd, block, &crc)
                                    : read_to_end(fd, block, &crc, [&](const unsigned char* data, size_t size) {
                                          if (each) each(data, size);
                                          read += size;
                                      });
    if (rest < 0) return -1;
    if (on_threads) read += static_cast<uint64_t>(rest);
    return at - start + rest;
}

// Reads each section of a set as the rebuild would, without writing, and
// has the chain judge it.
class SetCheck {
public:
    SetCheck(const SetHeader& set, std::string base, bool uudecode, ReadCount& read)
        : set_(set), base_(std::move(base)), uudecode_(uudecode), chain_(set), block_(copy_block_size),
          search_(base_, set), read_(read)
    {
    }

    SectionReport examine(int32_t number)
    {
        SectionReport report;
        report.number = number;
        std::string name = section_file_name(base_, number);
        FileInfo info;
        FileHandle section = open_regular_file(name.c_str(), info);
        if (!section.is_open()) {
            // As the rebuild would find it: a file whose header says it is
            // this section, whatever its name.
            name = search_.find(number, &chain_);
            section = name.empty() ? FileHandle() : open_regular_for_reading(name.c_str());
        }
        if (!section.is_open()) {
            chain_.missing();
            text_complete_ = false;
            return report;
        }
        report.name = name;
        char token[name_buffer_size] = "";
        const SectionHeader header = read_section_header(section.fd(), token, block_);
        if (header.token == TokenResult::read_error) fail_reading(name.c_str());
        if (header.fields.offset != nullptr) filepos_ = read_number(header.fields.offset);

        uint32_t crc = 0;
        if (filepos_ < 0) fail_reading(name.c_str());
        report.payload = payload_of(section.fd(), name, crc);

        SectionFacts facts;
        facts.number = number;
        facts.header = &header;
        facts.crc = crc;
        facts.payload = static_cast<uint64_t>(report.payload);
        facts.size = get_filesize(section.fd());
        DataObservation& seen = observed_[number];
        seen.found = true;
        seen.places = placed_at(header, set_.name, set_.last, number) && filepos_ == read_number(header.fields.offset);
        seen.header_checked = header.form == HeaderForm::checked;
        seen.check = header.check;
        seen.offset = filepos_;
        seen.length = facts.payload;
        seen.crc = crc;
        const int fd = section.fd();
        const int32_t offset = filepos_;
        facts.line_end_matches = [fd, offset] { return line_end_matches_offset(fd, offset); };
        report.judgement = chain_.judge(facts);
        if (report.judgement.verdict == Verdict::unverified) {
            report.judgement = hint_for_unverified(set_, facts, chain_.first_size());
        }
        return report;
    }

    void missing()
    {
        chain_.missing();
        text_complete_ = false;
    }
    SectionChain& chain() { return chain_; }
    SectionSearch& search() { return search_; }
    // What each section showed of itself, for `last` sections.
    std::vector<DataObservation> observed(int32_t last) const
    {
        std::vector<DataObservation> all(static_cast<size_t>(std::max(last, 0)));
        for (const auto& [number, seen] : observed_) {
            if (number >= 1 && number <= last) all[static_cast<size_t>(number - 1)] = seen;
        }
        return all;
    }
    bool continues_past(int32_t last) { return chain_.continues_past(base_, last, block_); }
    // `rebuilt` is the rebuilt file's name: the decoder never writes over
    // it, nor over any section.
    std::string text_problem(const char* rebuilt)
    {
        if (!text_complete_) return not_checked;
        std::string problem = text_.finish();
        const char* dest = last_dos_component(text_.name());
        FileId a;
        FileId b;
        const bool same_file = std::strcmp(dest, rebuilt) == 0 ||
                               (file_id_of_path(dest, a) && file_id_of_path(rebuilt, b) && a == b);
        if (problem.empty() && (same_file || is_input_file(dest))) {
            problem = "its begin line names the rebuilt file or a section";
        }
        return problem;
    }

private:
    int64_t payload_of(int fd, const std::string& name, uint32_t& crc)
    {
        BlockVisitor feed_text;
        if (uudecode_) feed_text = [this](const unsigned char* data, size_t size) { text_.feed(data, size); };
        const int64_t total = read_counted(fd, filepos_, block_, crc, read_, feed_text);
        if (total < 0) fail_reading(name.c_str());
        return total;
    }

    const SetHeader& set_;
    std::string base_;
    bool uudecode_;
    SectionChain chain_;
    ByteBuffer<unsigned char> block_;
    SectionSearch search_;
    int32_t filepos_ = 0;
    std::map<int32_t, DataObservation> observed_;
    bool text_complete_ = true;
    UuTextCheck text_;
    ReadCount& read_;
};

// The rows in order. While the set has shown no check values they are held
// back: a later section that carries them makes the earlier ones damaged.
// Beside recovery sections every row is held: the repair may yet show which
// of two sections whose running values disagree is of another cut.
class Rows {
public:
    Rows(CheckPrinter& printer, bool hold_all) : printer_(printer), hold_all_(hold_all) {}

    void add(const SectionReport& report, SectionChain& chain)
    {
        for (const int32_t recalled : chain.take_recalled()) {
            for (Row& row : held_) {
                if (!row.run && row.report.number == recalled) {
                    row.report.judgement = {Verdict::damaged, "its header has lost its check values"};
                }
            }
        }
        held_.push_back(Row{report, false, 0, 0});
        if (chain.carries_check_values() && !hold_all_) flush();
    }
    void add_missing_run(int64_t from, int64_t to, SectionChain& chain)
    {
        held_.push_back(Row{{}, true, from, to});
        if (chain.carries_check_values() && !hold_all_) flush();
    }
    // Sections not sound so far, shown or held, and whether a folded run
    // of missing ones is among them.
    long bad_so_far() const
    {
        long bad = count(Verdict::damaged) + count(Verdict::missing) + count(Verdict::foreign);
        for (const Row& row : held_) bad += row.run ? static_cast<long>(row.to - row.from + 1) : is_bad(row.report) ? 1 : 0;
        return bad;
    }
    bool long_run_so_far() const
    {
        return long_run_ || std::any_of(held_.begin(), held_.end(), [](const Row& row) { return row.run; });
    }
    // The repair's word on the held rows, where it would rebuild the file:
    // what it leaves as it is is sound, what it rebuilds is not.
    void agree_with(const std::vector<RepairedSection>& repaired)
    {
        for (Row& row : held_) {
            if (row.run) continue;
            const auto found = std::find_if(repaired.begin(), repaired.end(),
                                            [&](const RepairedSection& r) { return r.number == row.report.number; });
            Judgement& judgement = row.report.judgement;
            if (found == repaired.end() && is_bad(row.report) && judgement.verdict != Verdict::missing) {
                judgement = {Verdict::ok, ""};
            } else if (found != repaired.end() && judgement.verdict == Verdict::ok) {
                judgement = {Verdict::foreign, "from another cut of the file"};
            }
        }
    }
    void flush()
    {
        for (const Row& row : held_) {
            if (row.run) {
                counts_[static_cast<int>(Verdict::missing)] += static_cast<long>(row.to - row.from + 1);
                printer_.missing_run(row.from, row.to);
                long_run_ = true;
            } else {
                const Verdict verdict = row.report.judgement.verdict;
                ++counts_[static_cast<int>(verdict)];
                printer_.row(row.report);
                if (is_bad(row.report)) bad_.push_back(row.report.number);
            }
        }
        held_.clear();
    }
    long count(Verdict verdict) const { return counts_[static_cast<int>(verdict)]; }
    // The sections that are not sound, by number; a folded run of missing
    // ones is beyond any rebuild.
    const std::vector<int32_t>& bad() const { return bad_; }
    bool long_run() const { return long_run_; }

private:
    struct Row {
        SectionReport report;
        bool run;
        int64_t from;
        int64_t to;
    };
    static bool is_bad(const SectionReport& report)
    {
        const Verdict verdict = report.judgement.verdict;
        return verdict == Verdict::damaged || verdict == Verdict::missing || verdict == Verdict::foreign;
    }
    CheckPrinter& printer_;
    bool hold_all_;
    std::vector<Row> held_;
    long counts_[5] = {};
    std::vector<int32_t> bad_;
    bool long_run_ = false;
};

// What the summary says of a set that needs no repair: the sentence, why
// it is lost where it is, and the file's CRC-32 where it is whole and known
// (`crc`, from the repair's reading, or else from the chain).
void conclude(CheckSummary& summary, const SetHeader& set, const std::string& name_shown, bool cut_short, bool refused,
              bool sound, std::optional<uint32_t> crc, SectionChain& chain)
{
    const long last = set.last;
    const char* shown = name_shown.c_str();
    summary.state = sound ? SetState::whole : SetState::lost;
    if (!sound) {
        summary.cause = cut_short ? "count"
                        : refused ? "name"
                        : counts_no_sections_though_checked(set) ? "first_header"
                        : summary.damaged + summary.missing + summary.foreign > 0 ? "sections"
                                                                                   : "text";
    }
    if (cut_short) {
        summary.text = format("Section %ld of the same cut follows the last: the first header's last section is "
                              "damaged; %s would not be the original.",
                              last + 1, shown);
    } else if (refused) {
        summary.text = format("%s would be refused: not a name plivanto creates.", shown);
    } else if (counts_no_sections_though_checked(set)) {
        summary.text = format("No sections: the first section's header is damaged; %s would not be the original.", shown);
    } else if (set.last < 1) {
        summary.text = format("No sections: %s would be empty.", shown);
    } else if (!sound) {
        summary.text = format("%ld sections: %ld missing, %ld damaged, %ld foreign: %s would not be the original.", last,
                              summary.missing, summary.damaged, summary.foreign, shown);
    } else if (summary.unverified > 0) {
        summary.text = format("All %ld sections present, %ld without check values: %s cannot be verified.", last,
                              summary.unverified, shown);
    } else if (uint32_t chained = 0; crc || chain.file_crc(chained)) {
        summary.crc = crc ? *crc : chained;
        summary.text = format("All %ld sections ok: %s will be rebuilt exactly (CRC-32 %08x).", last, shown,
                              static_cast<unsigned>(*summary.crc));
    }
}

// A row for each recovery section the set's plan has; those whose header,
// manifest or payload fails, or that are of another cut, are not counted
// on. Returns how many hold.
long check_recovery_sections(CheckPrinter& printer, RecoverySet& recovery, const std::string& base,
                            const std::vector<std::string>& foreign, std::vector<std::string>& unsound, ReadCount& read)
{
    long holding = 0;
    ByteBuffer<unsigned char> block(copy_block_size);
    const auto row = [&](const SectionReport& report) {
        if (report.judgement.verdict != Verdict::ok) unsound.push_back(recovery_file_name(base, report.number));
        printer.row(report);
    };
    for (RecoveryGroup& group : recovery.groups) {
        for (size_t r = 0; r < group.files.size(); ++r) {
            RecoveryFile& file = group.files[r];
            SectionReport report;
            report.number = file.number;
            report.label = recovery_extension(file.number).substr(1);
            // A section that holds is read under the name it was found
            // under, which need not be its own (two swapped by hand).
            const std::string name = file.usable ? file.name : recovery_file_name(base, file.number);
            FileInfo info;
            FileHandle section = open_regular_file(name.c_str(), info);
            if (!section.is_open()) {
                file.usable = false;
                report.judgement = {Verdict::missing, ""};
                row(report);
                continue;
            }
            report.name = name;
            if (std::find(foreign.begin(), foreign.end(), name) != foreign.end()) {
                file.usable = false;
                report.judgement = {Verdict::foreign, "from another cut"};
                row(report);
                continue;
            }
            if (!file.usable) {
                report.judgement = {Verdict::damaged, "its header or manifest does not hold"};
                row(report);
                continue;
            }
            uint32_t crc = 0;
            report.payload = read_counted(section.fd(), file.offset, block, crc, read, {});
            if (report.payload < 0) fail_reading(name.c_str());
            const ShardRecord& record = group.manifest.recovery[r];
            if (crc != record.crc || static_cast<uint64_t>(report.payload) != record.length) {
                file.usable = false;
                report.judgement = {Verdict::damaged, "its payload does not match its check value"};
            } else {
                report.judgement = {Verdict::ok, ""};
                ++holding;
            }
            row(report);
        }
    }
    return holding;
}

// What --check reads, for the meter: the data sections under their built
// names (of the numbers the directory holds) and the recovery sections that
// hold; asked only where a meter can be drawn.
uint64_t bytes_to_read(const PresentSections& present, const std::string& base, int32_t last, const RecoverySet& recovery)
{
    if (!meter_can_be_drawn()) return 0;
    uint64_t total = 0;
    const auto add = [&total](const std::string& name) {
        FileHandle file = open_for_reading(name.c_str());
        FileInfo info;
        if (!file.is_open() || !file_info(file.fd(), info)) return false;
        if (info.regular) total += static_cast<uint64_t>(info.size);
        return true;
    };
    for_present_sections(present, last, [&](int32_t number) { return add(section_file_name(base, number)); });
    for (const RecoveryGroup& group : recovery.groups) {
        for (const RecoveryFile& file : group.files) {
            if (file.usable) add(file.name);
        }
    }
    return total;
}

}  // namespace

// The sections as the rebuild finds them with no one to ask: under their
// built names, found by their headers, or lost.
RepairSources checked_sources(const std::string& base, SectionSearch& search)
{
    RepairSources sources;
    sources.built_name = [base](int32_t number) { return section_file_name(base, number); };
    sources.name_of = [base, &search](int32_t number) {
        const std::string name = section_file_name(base, number);
        return names_regular_file(name.c_str()) ? name : search.find(number, nullptr);
    };
    sources.shown = [](int32_t, const std::string&) {};
    return sources;
}

namespace {

int check_named(const char* named, bool uudecode, CheckFormat style)
{
    // As the rebuild does: a recovery section named beside the first data
    // section stands for that section.
    const std::string beside = first_data_section_beside(named);
    const char* first_section = beside.empty() ? named : beside.c_str();
    char line[name_buffer_size] = "";
    std::string recovery_base;
    const bool by_recovery = beside.empty() && has_recovery_extension(named, recovery_base);
    const SetHeader set = by_recovery ? read_set_header_from_recovery(named, recovery_base) : read_set_header(first_section, line);
    const std::string shown = shown_name(set.name.c_str());
    const std::unique_ptr<CheckPrinter> printer = printer_for(style);
    printer->opening(first_section, set.name, set.last);

    const std::string base = by_recovery ? recovery_base : std::string(first_section, base_name_length(first_section));
    // The rebuild refuses an output that is one of the set's own files.
    note_input(set.identity);
    note_section_base(base.c_str());
    const char* output = last_dos_component(set.name.c_str());
    // A long run of missing sections is one line, up to the next number the
    // directory holds: a header's count cannot make the report endless.
    const PresentSections present = present_sections(base);
    ReadCount read{0};
    SetCheck check(set, base, uudecode, read);
    RecoverySet recovery = find_recovery_sections(base, set.name);
    ProgressMeter meter(bytes_to_read(present, base, set.last, recovery), [&read] { return read.load(); });
    printer->beside(&meter);
    Rows rows(*printer, recovery.found);
    constexpr int64_t longest_listed_run = 100;
    int64_t missing_in_a_row = 0;
    for (int64_t number = 1; number <= set.last; ++number) {
        const SectionReport report = check.examine(static_cast<int32_t>(number));
        const bool missing = report.judgement.verdict == Verdict::missing;
        missing_in_a_row = missing ? missing_in_a_row + 1 : 0;
        // Unlisted: the rest, once 100 in a row are missing.
        const int64_t run_end = present.end_of_gap(number, set.last);
        const bool fold =
            present.listed ? run_end - number + 1 > longest_listed_run : missing_in_a_row > longest_listed_run;
        if (missing && fold) {
            rows.add_missing_run(number, run_end, check.chain());
            number = run_end;
            missing_in_a_row = 0;
            continue;
        }
        rows.add(report, check.chain());
    }
    const bool cut_short = check.continues_past(set.last);
    const bool refused = is_refused_output_name(set.name.c_str()) || is_input_file(output);
    const bool otherwise_sound = !counts_no_sections_though_checked(set) && !refused && !cut_short;

    // The recovery sections, a row each: those of this cut that hold could
    // rebuild what is lost. Where something is, the repair itself says
    // whether it would, reading the set as the rebuild does.
    std::vector<std::string> foreign;
    bool repaired = false;
    std::optional<uint32_t> whole_as_it_is;  // the file's check value, where the repair would change nothing
    if (recovery.found && rows.bad_so_far() > 0 && otherwise_sound && !rows.long_run_so_far()) {
        // The repair's reading is its own: the meter waits meanwhile.
        meter.pause();
        const RepairResult dry = repair_into(-1, recovery, set.name, set.last, checked_sources(base, check.search()));
        meter.resume();
        foreign = dry.foreign;
        repaired = dry.whole && !dry.repaired.empty();
        if (dry.whole) rows.agree_with(dry.repaired);
        if (dry.whole && dry.repaired.empty()) whole_as_it_is = dry.file_crc;
    } else if (recovery.found) {
        const bool counted = std::any_of(recovery.cuts.begin(), recovery.cuts.end(),
                                         [&](const RecoveryCut& cut) { return cut.plan.data_sections == set.last; });
        if (counted) {
            foreign = choose_cut(recovery, check.observed(set.last)).foreign;
        } else {
            // They count another number of sections: all of other cuts.
            for (const RecoveryCut& cut : recovery.cuts) {
                const std::vector<std::string> names = cut.file_names();
                foreign.insert(foreign.end(), names.begin(), names.end());
            }
        }
    }
    rows.flush();
    CheckSummary summary;
    summary.sections = set.last;
    summary.ok = rows.count(Verdict::ok);
    summary.damaged = rows.count(Verdict::damaged);
    summary.missing = rows.count(Verdict::missing);
    summary.foreign = rows.count(Verdict::foreign);
    summary.unverified = rows.count(Verdict::unverified);
    const long bad = summary.damaged + summary.missing + summary.foreign;
    std::vector<std::string> unsound_recovery;
    summary.recovery_ok = check_recovery_sections(*printer, recovery, base, foreign, unsound_recovery, read);
    for (const RecoveryGroup& group : recovery.groups) summary.recovery += static_cast<long>(group.files.size());
    meter.end();
    // What --heal would write, where it would make the set whole.
    std::vector<std::string> heal_writes;
    if (repaired || (bad == 0 && otherwise_sound && recovery.found)) {
        for (const int32_t number : rows.bad()) heal_writes.push_back(section_file_name(base, number));
        heal_writes.insert(heal_writes.end(), unsound_recovery.begin(), unsound_recovery.end());
    }

    std::string text_problem;
    if (uudecode) {
        // Text that the repair would mend is judged only once it is mended.
        text_problem = repaired ? not_checked_until_repaired : check.text_problem(output);
        printer->text(text_problem);
    }

    const bool sound = bad == 0 && text_problem.empty() && otherwise_sound;
    if (repaired) {
        summary.state = SetState::repairable;
        summary.text = format("%ld sections: %ld missing, %ld damaged, %ld foreign: all can be rebuilt from %ld "
                              "recovery sections; %s would be the original.",
                              static_cast<long>(set.last), summary.missing, summary.damaged, summary.foreign,
                              summary.recovery_ok, shown.c_str());
    } else {
        conclude(summary, set, shown, cut_short, refused, sound, sound ? whole_as_it_is : std::nullopt, check.chain());
    }
    printer->summary(summary);
    if (!heal_writes.empty()) printer->heal_writes(heal_writes);
    return repaired ? 2 : sound ? 0 : 1;
}

}  // namespace

int do_check(const char* named, bool uudecode, CheckFormat style)
{
    try {
        return check_named(named, uudecode, style);
    } catch (Failure& failure) {
        // Standard output holds the document alone.
        if (style == CheckFormat::json) failure.channel = Channel::standard_error;
        throw;
    }
}
