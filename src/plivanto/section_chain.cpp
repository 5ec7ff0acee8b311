#include "plivanto/section_chain.h"

#include "shared/checksum.h"
#include "shared/file_ops.h"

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

SectionChain::SectionChain(const SetHeader& set) : set_(set), checked_(set.checked) {}

Judgement SectionChain::judge(const SectionFacts& facts)
{
    const SectionHeader& header = *facts.header;
    if (facts.number == 1) first_size_ = facts.size;
    Judgement judgement;
    if (header.form == HeaderForm::damaged || header.checked) {
        if (!checked_) {
            // The first section with check values makes them the set's.
            checked_ = true;
            for (const auto& [first, last] : unverified_) {
                for (int32_t n = first; n <= last; ++n) recalled_.push_back(n);
            }
            unverified_.clear();
        }
    }
    if (header.form == HeaderForm::damaged) {
        judgement = {Verdict::damaged, "its header is damaged"};
    } else if (header.checked) {
        header_checked_ = header_checked_ || header.form == HeaderForm::checked;
        judgement = judge_checked(facts, header.fields, header.check);
        running_ = header.check.running;
    } else if (checked_) {
        judgement = {Verdict::damaged, "its header has lost its check values"};
    } else {
        judgement = {Verdict::unverified, ""};
        if (unverified_.empty() || unverified_.back().second + 1 != facts.number) {
            unverified_.emplace_back(facts.number, facts.number);
        } else {
            unverified_.back().second = facts.number;
        }
    }
    chain_known_ = judgement.verdict == Verdict::ok;
    return judgement;
}

Judgement SectionChain::would_judge(const SectionFacts& facts) const
{
    const SectionHeader& header = *facts.header;
    if (header.form == HeaderForm::damaged || !header.checked) return {Verdict::damaged, "no check values that hold"};
    return judge_checked(facts, header.fields, header.check);
}

// A section that carries check values must be the one its set expects
// here: its set's name and last section, its number, its own payload, and
// a running value that follows from the section before. Why a payload
// failed is told by its layout where that shows more: a header line end
// moved (a text-mode transfer) or a full section cut short.
Judgement SectionChain::judge_checked(const SectionFacts& facts, const HeaderFields& fields,
                                      const CheckValues& check) const
{
    if (fields.name == nullptr || set_.name != fields.name) return {Verdict::foreign, "another file name in its header"};
    if (fields.last == nullptr || read_number(fields.last) != set_.last) {
        return {Verdict::foreign, "another last section in its header"};
    }
    if (fields.number == nullptr || read_number(fields.number) != facts.number) {
        return {Verdict::foreign, "another section number in its header"};
    }
    if (facts.crc != check.own) {
        if (facts.line_end_matches && !facts.line_end_matches()) {
            return {Verdict::foreign, "its header's line end does not match its payload offset"};
        }
        if (facts.number < set_.last && facts.size < first_size_) return {Verdict::foreign, "shorter than the first section"};
        return {Verdict::damaged, "its payload does not match its check value"};
    }
    if (chain_known_ && crc32_join(running_, check.own, facts.payload) != check.running) {
        return {Verdict::foreign, "from another cut of the file"};
    }
    return {Verdict::ok, ""};
}

void SectionChain::missing()
{
    chain_known_ = false;
}

std::vector<int32_t> SectionChain::take_recalled()
{
    std::vector<int32_t> taken;
    taken.swap(recalled_);
    return taken;
}

bool SectionChain::file_crc(uint32_t& crc) const
{
    crc = running_;
    return chain_known_;
}

// Only where the headers cannot tell: a header with a check value of its
// own shows its count whole. A section of another set (another name or
// count, as an older, longer cut left beside a new one) never counts.
bool SectionChain::continues_past(const std::string& base, int32_t last, std::span<unsigned char> block) const
{
    if (!checked_ || header_checked_ || !chain_known_ || last < 1 || last == INT32_MAX) return false;
    const std::string name = section_file_name(base, last + 1);
    FileInfo info;
    const FileHandle section = open_regular_file(name.c_str(), info);
    if (!section.is_open()) return false;
    char token[name_buffer_size] = "";
    const SectionHeader header = read_section_header(section.fd(), token, block);
    if (!placed_at(header, set_.name, set_.last, last + 1)) return false;
    const int64_t offset = read_number(header.fields.offset);
    if (offset > info.size) return false;
    return crc32_join(running_, header.check.own, static_cast<uint64_t>(info.size - offset)) == header.check.running;
}

Judgement hint_for_unverified(const SetHeader& set, const SectionFacts& facts, int64_t first_size)
{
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
