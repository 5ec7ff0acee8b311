// Judging the sections of a set as they are read: each against the set and
// against the one before (the verdicts), and, in a set without check
// values, hints of what may be wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "plivanto/set_header.h"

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

// Hints, for sections without check values in a set without them: what
// --check reports though the rebuild, which cannot tell, copies such
// sections as it always has. `first_size` is the first section's size.
Judgement hint_for_unverified(const SetHeader& set, const SectionFacts& facts, int64_t first_size);
