/*
 * Turns the headers of a set's sections into verdicts on whether each section belongs to the set
 * and is intact. The first section's header becomes a SetHeader, which a SectionChain refers to
 * from then on. For each further step the caller reads a header, puts it with the measured size
 * and CRC into SectionFacts, and hands that to judge in ascending order, calling missing for a
 * gap. Order matters because the chain carries the running CRC and the size of section 1 from one
 * call to the next. The functions at the end work from a directory listing instead, to find gaps
 * and visit the sections that exist.
 */
#include "plivanto/section_set.h"

#include <algorithm>
#include <cstring>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"

namespace {

// True when a first line, as the header phase reads it, carries check values.
bool line_carries_check_values(const char* first_line)
{
    // Splitting cuts the text in place, so it is done on a copy: the caller still needs the whole
    // line for its own split.
    char line[name_buffer_size];
    const size_t length = std::min(std::strlen(first_line), sizeof line - 1);
    std::memcpy(line, first_line, length);
    line[length] = '\0';
    strip_line_end(line);
    const HeaderFields fields = split_header(line, true);
    CheckValues check;
    return fields.offset != nullptr && read_check_values(fields.offset, check);
}

}  // namespace

SetHeader read_set_header(const char* first_section, char (&line)[name_buffer_size])
{
    FileHandle first = open_for_reading(first_section);
    // The identity comes from the open descriptor, so it belongs to the very file whose bytes are
    // read below.
    FileInfo info;
    if (!first.is_open() || !file_info(first.fd(), info) || !info.regular) fail_reading(first_section);
    char bytes[first_line_read_size];
    const ssize_t n = read_fully(first.fd(), bytes, sizeof bytes);
    if (n < 0 || !first.close()) fail_reading(first_section);
    // A longer line would give a cut name: refuse it rather than guess.
    if (!take_first_line(bytes, static_cast<size_t>(n), line)) {
        fail(1, format("\nSection header too long (over 254 characters) : %s\n", first_section));
    }
    SetHeader set;
    set.identity = info.id;
    // Must come before the split below, which cuts `line` into its fields.
    set.checked = line_carries_check_values(line);
    const HeaderFields fields = split_header(line, false);
    if (fields.name == nullptr) fail(1, "\nNon-krovetted input file section. Program terminated.\n");
    set.name = fields.name;
    set.has_last = fields.last != nullptr;
    set.last = set.has_last ? read_number(fields.last) : 0;
    return set;
}

bool is_refused_output_name(const char* name)
{
    return has_control_byte(name) || is_unusable_file_name(last_dos_component(name));
}

SectionHeader read_section_header(int fd, char* token, std::span<unsigned char> block, BlockWindow* window)
{
    SectionHeader header;
    header.token = read_header_token(fd, token, block, window);
    // After either failure the fields are not filled in, so callers must look at `token` before
    // using them.
    if (header.token == TokenResult::read_error || header.token == TokenResult::too_long) return header;
    header.fields = split_header(token, true);
    header.checked = header.fields.offset != nullptr && read_check_values(header.fields.offset, header.check);
    return header;
}

const char* verdict_word(Verdict verdict)
{
    switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::damaged: return "damaged";
    case Verdict::unverified: return "unverified";
    case Verdict::missing: return "missing";
    case Verdict::foreign: return "foreign";
    }
    return "";
}

// The set is held by reference and must outlive the chain. When the first header carries check
// values, a section without them is judged damaged from the start.
SectionChain::SectionChain(const SetHeader& set) : set_(set), checked_(set.checked) {}

Judgement SectionChain::judge(const SectionFacts& facts)
{
    const SectionHeader& header = *facts.header;
    // Section 1 has to be judged before the others: while this size is still 0, no section can
    // count as shorter than the first.
    if (facts.number == 1) first_size_ = facts.size;
    Judgement judgement;
    if (header.checked) {
        if (!checked_) {
            // The first section with check values makes them the set's.
            checked_ = true;
            // If sections 1 and 2 passed as unverified and section 3 carries check values, 1 and 2
            // move to the recalled list here, for the caller to fetch with take_recalled.
            recalled_.insert(recalled_.end(), unverified_.begin(), unverified_.end());
            unverified_.clear();
        }
        judgement = judge_checked(facts, header.fields, header.check);
        // Taken over whatever the verdict, but used for a join only while chain_known_ is set.
        // After a missing section 2, section 3 is judged without the join; if it is ok, its
        // running value lets section 4 be joined again.
        running_ = header.check.running;
    } else if (checked_) {
        judgement = {Verdict::damaged, "its header has lost its check values"};
    } else {
        judgement = {Verdict::unverified, ""};
        unverified_.push_back({facts.number, facts.read_as});
    }
    chain_known_ = judgement.verdict == Verdict::ok;
    return judgement;
}

// A section that carries check values must be the one its set expects
// here: its set's name and last section, its number, its own payload, and
// a running value that follows from the section before. Why a payload
// failed is told by its layout where that shows more: a header line end
// moved (a text-mode transfer) or a full section cut short.
Judgement SectionChain::judge_checked(const SectionFacts& facts, const HeaderFields& fields,
                                      const CheckValues& check) const
{
    // Identity is compared before the payload, so a section of another set is reported as foreign
    // even when its payload also fails.
    if (fields.name == nullptr || set_.name != fields.name) return {Verdict::foreign, "another file name in its header"};
    if (fields.last == nullptr || read_number(fields.last) != set_.last) {
        return {Verdict::foreign, "another last section in its header"};
    }
    if (fields.progress == nullptr || read_number(fields.progress) != facts.number) {
        return {Verdict::foreign, "another section number in its header"};
    }
    if (facts.crc != check.own) {
        if (facts.line_end_matches && !facts.line_end_matches()) {
            return {Verdict::foreign, "its header's line end does not match its payload offset"};
        }
        // The last section may rightly be shorter, so it is left out of this test.
        if (facts.number < set_.last && facts.size < first_size_) return {Verdict::foreign, "shorter than the first section"};
        return {Verdict::damaged, "its payload does not match its check value"};
    }
    // Joins the CRC of all before this section with the section's own, using the payload length,
    // which gives the CRC of both together without reading anything again. A section can match its
    // own value and still fail here, when the data before it differs.
    if (chain_known_ && crc32_join(running_, check.own, facts.payload) != check.running) {
        return {Verdict::foreign, "from another cut of the file"};
    }
    return {Verdict::ok, ""};
}

void SectionChain::missing()
{
    chain_known_ = false;
}

std::vector<SectionChain::Recalled> SectionChain::take_recalled()
{
    std::vector<Recalled> taken;
    // The swap empties the member, so a second call returns nothing until more sections are
    // recalled.
    taken.swap(recalled_);
    return taken;
}

bool SectionChain::file_crc(uint32_t& crc) const
{
    // Written even when the result is false; the value counts only on true.
    crc = running_;
    return chain_known_;
}

bool SectionChain::continues_past(const std::string& base, int32_t last, std::span<unsigned char> block) const
{
    // The INT32_MAX test keeps last + 1 from overflowing.
    if (!checked_ || !chain_known_ || last < 1 || last == INT32_MAX) return false;
    const std::string name = section_file_name(base, last + 1);
    FileHandle section = open_for_reading(name.c_str());
    FileInfo info;
    if (!section.is_open() || !file_info(section.fd(), info) || !info.regular) return false;
    char token[name_buffer_size] = "";
    const SectionHeader header = read_section_header(section.fd(), token, block);
    if (header.token != TokenResult::found || !header.checked || header.fields.progress == nullptr ||
        read_number(header.fields.progress) != last + 1) {
        return false;
    }
    const int64_t offset = read_number(header.fields.offset);
    // An offset beyond the end would make the payload length negative, and huge once cast to
    // unsigned.
    if (offset < 0 || offset > info.size) return false;
    // The payload itself is not read: the header's own value stands in for it, and the join shows
    // whether that header follows on from the last section judged.
    return crc32_join(running_, header.check.own, static_cast<uint64_t>(info.size - offset)) == header.check.running;
}

bool counts_no_sections_though_checked(const SetHeader& set)
{
    return set.checked && set.last < 1;
}

Judgement hint_for_unverified(const SetHeader& set, const SectionFacts& facts, int64_t first_size)
{
    // Unlike judge_checked, this does not compare the section number in the header.
    const HeaderFields& fields = facts.header->fields;
    if (fields.name == nullptr || set.name != fields.name) return {Verdict::foreign, "another file name in its header"};
    if (fields.last == nullptr || read_number(fields.last) != set.last) {
        return {Verdict::foreign, "another last section in its header"};
    }
    // Every section but the last is full: the same size as the first, its
    // header and payload together (a longer section number takes a byte of
    // the payload).
    if (facts.number < set.last && facts.size < first_size) return {Verdict::foreign, "shorter than the first section"};
    return {Verdict::unverified, ""};
}

int64_t PresentSections::end_of_gap(int64_t from, int64_t last) const
{
    // Without a listing, everything up to `last` counts as the gap.
    if (!listed) return last;
    const auto next = std::upper_bound(numbers.begin(), numbers.end(), from);
    // With 1, 2 and 5 held and `last` 9, a gap from 3 ends at 4 and one from 6 ends at 9. A next
    // number beyond `last` also gives `last`. The search relies on the numbers being sorted.
    return next != numbers.end() && *next <= last ? *next - 1 : last;
}

PresentSections present_sections(const std::string& base)
{
    PresentSections present;
    present.listed = section_numbers_in(native_directory_of(base.c_str()).c_str(), native_entry_name_of(base.c_str()),
                                        present.numbers);
    return present;
}

void for_present_sections(const PresentSections& present, int32_t last, const std::function<bool(int32_t)>& visit)
{
    if (present.listed) {
        for (const int32_t number : present.numbers) {
            // The directory may hold numbers outside the set's range; they are skipped without
            // ending the walk.
            if (number >= 1 && number <= last && !visit(number)) return;
        }
        return;
    }
    // Counted in 64 bits: with `last` at INT32_MAX a 32-bit counter would overflow before the loop
    // could end.
    for (int64_t number = 1; number <= last; ++number) {
        if (!visit(static_cast<int32_t>(number))) return;
    }
}
