// Reading a set of sections, for the rebuild and for --check alike: the
// first header, each section's header and check values, the chain that
// judges every section against the set, and the sections the directory
// holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/file_id.h"
#include "shared/section.h"

// What the first section's header says the set is.
struct SetHeader {
    std::string name;      // field 2, as the header phase reads it
    bool has_last = false;  // field 4 is there
    int32_t last = 0;       // field 4, or 0
    bool checked = false;   // the first line carries check values
    FileId identity;        // of the first section's file
    // The first section's header was damaged or had lost its check values:
    // name and count come from another section's header.
    bool outvoted = false;
    // The first header is another splitter's and was taken as it stands,
    // the other sections not looked at: whether it holds is for the copy,
    // which reads every header, to tell (plain_first_header_stands).
    bool provisional = false;
};

// Header phase: reads the first line of `first_section` into `line` and
// splits it there; where that header is damaged, or has lost the check
// values the set's other sections carry, the line of one that holds takes
// its place. Fails the run when the section cannot be read, its line is too
// long, it is not a section, or its header is damaged and none holds.
SetHeader read_set_header(const char* first_section, char (&line)[name_buffer_size]);
// The same, but a first header of another splitter's form is taken as it
// stands, `provisional`, with no look at the other sections.
SetHeader read_set_header_as_it_stands(const char* first_section, char (&line)[name_buffer_size]);
// Whether a provisional first header holds once the copy has read every
// header up to `last` and found them all of another splitter's form: no
// section after `last` is krovet's, and no recovery section lies beside the
// set, its header holding. Where the copy read other headers (`last` of 2
// or more), the sections up to the first number not there and the first
// three recovery sections are looked at; otherwise every one the directory
// holds.
bool plain_first_header_stands(const std::string& base, int32_t last, const FileId& first);

// A set named by one of its recovery sections, its first data section not
// beside it: its name as the recovery sections' headers carry it, its last
// section as their manifests count it, `base` the sections' base name.
// Fails the run as the rebuild does where none holds.
SetHeader read_set_header_from_recovery(const char* named, std::string& base);

// A name the rebuild never creates: it holds a control byte, or its last
// component names no file.
bool is_refused_output_name(const char* name);

// A section's header as the copy phase reads it, split in place in `token`.
struct SectionHeader {
    TokenResult token = TokenResult::none;
    HeaderForm form = HeaderForm::plain;
    HeaderFields fields;
    bool checked = false;  // field 5 carries check values
    CheckValues check;
};
// Reads the header token at the start of `fd` into `token` (room for 256)
// through `block`, leaving `token` as it was when there is none; with
// `already_read`, the first read of `fd` was made and is in `block`.
SectionHeader read_section_header(int fd, char* token, std::span<unsigned char> block, BlockWindow* window = nullptr,
                                  std::optional<size_t> already_read = std::nullopt);
// True when `header` holds, carries check values, and places its section
// in the set of `name` and `last` at `number`.
bool placed_at(const SectionHeader& header, const std::string& name, int32_t last, int32_t number);

// True when read_section_header, its first read having brought `bytes`,
// the whole file, reads nothing more of it: the token ends in them (or is
// too long), and the header line shows in them.
bool header_read_in(std::span<const unsigned char> bytes);

enum class Verdict { ok, damaged, unverified, missing, foreign };
const char* verdict_word(Verdict verdict);

struct Judgement {
    Verdict verdict = Verdict::missing;
    std::string detail;  // why, for damaged and foreign
};

// What a reader learnt of one section it read whole.
struct SectionFacts {
    int32_t number = 0;
    const SectionHeader* header = nullptr;
    uint32_t crc = 0;      // of the payload, when the header carries check values
    uint64_t payload = 0;  // bytes from the payload offset to the end
    int64_t size = 0;      // of the whole section file
    // Whether the header's line end comes right before the payload; only
    // asked of a section whose payload failed its check, to say why. Empty
    // when the reader does not look.
    std::function<bool()> line_end_matches;
};

// Judges the sections of one set in order against its first header and
// against each other: once one section carries check values every one
// must, each must be the one the set expects at its number, and the
// running values must follow on.
class SectionChain {
public:
    explicit SectionChain(const SetHeader& set);

    // The verdict on one section. Sections without check values are
    // unverified while no section of the set has carried any.
    Judgement judge(const SectionFacts& facts);
    // The verdict `judge` would give a section with check values here, the
    // chain left as it is: for a file that may serve the number, before it
    // is taken.
    Judgement would_judge(const SectionFacts& facts) const;
    // A section that was not there breaks the chain.
    void missing();

    // The numbers of the sections judged unverified before the set turned
    // out to carry check values: they have lost theirs. Taken once, in the
    // order read.
    std::vector<int32_t> take_recalled();

    // True once any section carries check values (the first header's too).
    bool carries_check_values() const { return checked_; }
    // The CRC-32 of the file rebuilt so far, when every section so far
    // checked out.
    bool file_crc(uint32_t& crc) const;
    // The size of section 1, once it was judged; 0 before.
    int64_t first_size() const { return first_size_; }
    // True when the section after the last, `base` numbered last + 1, is of
    // this very cut: the first header's count of sections is damaged.
    bool continues_past(const std::string& base, int32_t last, std::span<unsigned char> block) const;

private:
    Judgement judge_checked(const SectionFacts& facts, const HeaderFields& fields, const CheckValues& check) const;

    const SetHeader& set_;
    bool checked_;
    bool header_checked_ = false;  // a header carried a check value of its own
    bool chain_known_ = true;  // nothing before section 1: a running value of 0
    uint32_t running_ = 0;
    int64_t first_size_ = 0;
    // In runs of numbers read one after another: a plain set of 50,000
    // sections keeps a few pairs, not 50,000 entries.
    std::vector<std::pair<int32_t, int32_t>> unverified_;
    std::vector<int32_t> recalled_;
};

// A set's header says nothing to trust when it carries check values yet
// counts no sections: every set with check values holds at least one.
bool counts_no_sections_though_checked(const SetHeader& set);

// Hints, for sections without check values in a set without them: what
// --check reports though the rebuild, which cannot tell, copies such
// sections as it always has. `first_size` is the first section's size.
Judgement hint_for_unverified(const SetHeader& set, const SectionFacts& facts, int64_t first_size);

// The numbers of the set's sections that the directory holds.
struct PresentSections {
    bool listed = false;  // false: the directory could not be listed
    std::vector<int32_t> numbers;  // sorted, when listed
    // The last number of the gap that starts at the absent number `from`,
    // up to `last`: the number before the next one held, or `last`.
    int64_t end_of_gap(int64_t from, int64_t last) const;
};
PresentSections present_sections(const std::string& base);

// Calls `visit` with each number from 1 to `last` that the directory holds,
// or, when it cannot be listed, with 1, 2, ... until `visit` returns false.
void for_present_sections(const PresentSections& present, int32_t last, const std::function<bool(int32_t)>& visit);
