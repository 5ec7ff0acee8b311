#include "plivanto/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/section.h"
#include "shared/text.h"
#include "plivanto/uudecoder.h"

namespace {

enum class Verdict { ok, damaged, unverified, missing, foreign };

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

struct SectionReport {
    int32_t number = 0;
    std::string name;  // as found, or empty when missing
    int64_t payload = -1;
    Verdict verdict = Verdict::missing;
    std::string detail;
};

// What the first section's header says the set is.
struct SetHeader {
    std::string name;  // field 2 as read
    int32_t last = 0;
    bool checked = false;  // the first section carries check values
    bool refused = false;  // a name the rebuild refuses to create
    std::string base;  // section names are base + extension
};

SetHeader read_set_header(const char* first_section)
{
    FileHandle first = open_for_reading(first_section);
    if (!first.is_open() || !is_regular_file(first.fd())) fail_reading(first_section);
    char bytes[first_line_read_size];
    const ssize_t n = read_fully(first.fd(), bytes, sizeof bytes);
    if (n < 0 || !first.close()) fail_reading(first_section);
    char line[name_buffer_size] = "";
    if (!take_first_line(bytes, static_cast<size_t>(n), line)) {
        fail(1, format("\nSection header too long (over 254 characters) : %s\n", first_section));
    }
    const bool checked = carries_check_values(line);
    const HeaderFields fields = split_header(line, false);
    if (fields.name == nullptr) fail(1, "\nNon-krovetted input file section. Program terminated.\n");
    SetHeader set;
    // What the rebuild would refuse to create.
    set.refused = has_control_byte(fields.name) || is_unusable_file_name(last_dos_component(fields.name));
    set.name = fields.name;
    set.last = fields.last != nullptr ? read_number(fields.last) : 0;
    set.checked = checked;
    set.base.assign(first_section, base_name_length(first_section));
    return set;
}

// Follows the rebuilt text through the decoder's rules, piece by piece,
// without decoding: is there a begin line, a body and an end line?
class UuTextCheck {
public:
    void feed(const unsigned char* data, size_t size)
    {
        for (size_t k = 0; k < size && state_ != State::done && state_ != State::bad; ++k) {
            piece_.push_back(static_cast<char>(data[k]));
            if (data[k] == '\n' || piece_.size() == LineReader::piece_limit) {
                take_piece(piece_);
                piece_.clear();
            }
        }
    }
    // Empty when the text would decode; otherwise what is wrong.
    std::string finish()
    {
        if (!piece_.empty()) take_piece(piece_);
        piece_.clear();
        switch (state_) {
        case State::begin: return "no begin line";
        case State::begin_lf: return too_long;
        case State::body: return "the text ends inside the body";
        case State::end: return "no end line";
        case State::bad: return problem_;
        case State::done: return "";
        }
        return "";
    }

private:
    enum class State { begin, begin_lf, body, end, done, bad };
    static constexpr const char* too_long = "its begin line is too long (over 78 characters)";
    static_assert(LineReader::piece_limit == 79, "the message names the longest begin line");

    void take_piece(const std::string& piece)
    {
        switch (state_) {
        case State::begin:
            if (piece.rfind("begin ", 0) == 0) {
                int16_t mode = 0;
                char name[128];
                state_ = State::bad;
                const bool goes_on = begin_line_goes_on(piece.size(), piece.data());
                if (goes_on && piece.back() != '\r') {
                    problem_ = too_long;
                } else if (!parse_begin_line(piece.data(), piece.size(), mode, name)) {
                    problem_ = "no begin line";
                } else if (has_control_byte(name) || is_unusable_file_name(last_dos_component(name))) {
                    problem_ = "its begin line names no file that can be written";
                } else {
                    state_ = goes_on ? State::begin_lf : State::body;
                }
            }
            break;
        case State::begin_lf:
            // The LF of a begin line of 78 characters and CR LF.
            state_ = piece == "\n" ? State::body : State::bad;
            problem_ = too_long;
            break;
        case State::body:
            if (piece.empty() || DEC(piece[0]) <= 0) state_ = State::end;
            break;
        case State::end:
            state_ = piece == "end\n" || piece == "end\r\n" ? State::done : State::bad;
            problem_ = "no end line";
            break;
        case State::done:
        case State::bad:
            break;
        }
    }

    State state_ = State::begin;
    std::string piece_;
    std::string problem_;
};

// The header's line end (LF, or CR LF as krovet writes it) comes right before
// the payload.
bool line_end_matches_offset(int fd, int32_t offset)
{
    char bytes[first_line_read_size + 2];
    const ssize_t n = read_at(fd, bytes, sizeof bytes, 0);
    if (n < 0) return false;
    const auto* line_end = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(n)));
    if (line_end == nullptr) return false;
    const auto end = static_cast<int32_t>(line_end - bytes);
    return end + 1 == offset;
}

class SetCheck {
public:
    SetCheck(const SetHeader& set, bool uudecode) : set_(set), uudecode_(uudecode), block_(copy_block_size) {}

    SectionReport examine(int32_t number)
    {
        SectionReport report;
        report.number = number;
        const std::string name = section_file_name(set_.base, number);
        FileHandle section = open_for_reading(name.c_str());
        if (!section.is_open() || !is_regular_file(section.fd())) {
            chain_known_ = false;
            text_complete_ = false;
            return report;
        }
        report.name = name;
        char token[name_buffer_size] = "";
        if (read_header_token(section.fd(), token, block_) == TokenResult::read_error) fail_reading(name.c_str());
        const HeaderFields fields = split_header(token, true);
        if (fields.offset != nullptr) filepos_ = read_number(fields.offset);
        CheckValues check;
        const bool verified = fields.offset != nullptr && read_check_values(fields.offset, check);

        uint32_t crc = 0;
        if (filepos_ < 0 || !seek_to(section.fd(), filepos_)) fail_reading(name.c_str());
        report.payload = payload_of(section.fd(), name, crc);
        // Every section but the last is full: the same size as the first, its
        // header and payload together (a longer section number takes a byte
        // of the payload).
        const int64_t size = get_filesize(section.fd());
        if (number == 1) first_size_ = size;

        report.verdict = verified ? Verdict::ok : Verdict::unverified;
        if (!verified && set_.checked) {
            report.verdict = Verdict::damaged;
            report.detail = "its header has lost its check values";
        } else if (fields.name == nullptr || set_.name != fields.name) {
            foreign(report, "another file name in its header");
        } else if (fields.last == nullptr || read_number(fields.last) != set_.last) {
            foreign(report, "another last section in its header");
        } else if (verified && (fields.progress == nullptr || read_number(fields.progress) != number)) {
            foreign(report, "another section number in its header");
        } else if (verified && !line_end_matches_offset(section.fd(), filepos_)) {
            foreign(report, "its header's line end does not match its payload offset");
        } else if (number < set_.last && size < first_size_) {
            foreign(report, "shorter than the first section");
        } else if (verified && crc != check.own) {
            report.verdict = Verdict::damaged;
            report.detail = "its payload does not match its check value";
        } else if (verified && chain_known_ && crc32_join(running_, check.own, static_cast<uint64_t>(report.payload)) != check.running) {
            foreign(report, "from another cut of the file");
        }
        chain_known_ = report.verdict == Verdict::ok;
        running_ = check.running;
        return report;
    }

    // The CRC-32 of the rebuilt file, when every section checked out.
    bool whole_file_crc(uint32_t& crc) const
    {
        crc = running_;
        return chain_known_;
    }
    // True when a section of this very cut follows the last one: the first
    // header's last-section number is wrong.
    bool continues_past(int32_t last)
    {
        return set_.checked && chain_known_ && last >= 1 && last < INT32_MAX &&
               continues_cut(section_file_name(set_.base, last + 1).c_str(), last + 1, running_, block_);
    }
    std::string text_problem()
    {
        if (!text_complete_) return "not checked: sections are missing";
        return text_.finish();
    }

private:
    void foreign(SectionReport& report, const char* why)
    {
        report.verdict = Verdict::foreign;
        report.detail = why;
    }

    int64_t payload_of(int fd, const std::string& name, uint32_t& crc)
    {
        int64_t total = 0;
        for (;;) {
            const ssize_t n = read_some(fd, block_.data(), block_.size());
            if (n < 0) fail_reading(name.c_str());
            if (n == 0) return total;
            crc = crc32_update(crc, block_.data(), static_cast<size_t>(n));
            if (uudecode_) text_.feed(block_.data(), static_cast<size_t>(n));
            total += n;
        }
    }

    const SetHeader& set_;
    bool uudecode_;
    std::vector<unsigned char> block_;
    int32_t filepos_ = 0;
    int64_t first_size_ = 0;
    bool chain_known_ = true;
    uint32_t running_ = 0;
    bool text_complete_ = true;
    UuTextCheck text_;
};

// The section numbers to look at: those the directory holds, or, when it
// cannot be listed, every one up to the first not found.
template <typename Visit>
void for_present_sections(const SetHeader& set, const std::vector<int32_t>* listed, Visit visit)
{
    if (listed != nullptr) {
        for (const int32_t number : *listed) {
            if (number >= 1 && number <= set.last && !visit(number)) return;
        }
        return;
    }
    for (int32_t number = 1; number <= set.last; ++number) {
        if (!visit(number)) return;
    }
}

// Whether any section of the set carries check values: then every one
// must, the first included.
bool any_section_checked(const SetHeader& set, const std::vector<int32_t>* listed)
{
    std::vector<unsigned char> block(copy_block_size);
    bool found = false;
    for_present_sections(set, listed, [&](int32_t number) {
        const std::string name = section_file_name(set.base, number);
        FileHandle section = open_for_reading(name.c_str());
        if (!section.is_open() || !is_regular_file(section.fd())) return listed != nullptr;
        char token[name_buffer_size] = "";
        if (read_header_token(section.fd(), token, block) == TokenResult::read_error) fail_reading(name.c_str());
        const HeaderFields fields = split_header(token, true);
        CheckValues check;
        found = fields.offset != nullptr && read_check_values(fields.offset, check);
        return !found;
    });
    return found;
}

std::string payload_text(const SectionReport& report)
{
    return report.payload < 0 ? "" : std::to_string(report.payload) + " bytes";
}

}  // namespace

int do_check(const char* first_section, bool uudecode, CheckFormat style)
{
    SetHeader set = read_set_header(first_section);
    const std::string shown_name = without_control_bytes(set.name.c_str());
    const bool people = style == CheckFormat::people;
    if (people) {
        std::printf("Checking %s : %s, last section %ld\n\n", first_section, shown_name.c_str(),
                    static_cast<long>(set.last));
    } else {
        std::printf("section\tfile\tpayload_bytes\tverdict\tdetail\n");
    }

    // A long run of missing sections is one line, up to the next number the
    // directory holds: a header's count cannot make the report endless.
    std::vector<int32_t> numbers;
    const bool listed =
        section_numbers_in(native_directory_of(set.base.c_str()).c_str(), native_entry_name_of(set.base.c_str()), numbers);
    const bool first_checked = set.checked;
    set.checked = set.checked || any_section_checked(set, listed ? &numbers : nullptr);
    SetCheck check(set, uudecode);
    long counts[5] = {};
    constexpr int64_t longest_listed_run = 100;
    int64_t missing_in_a_row = 0;
    for (int64_t number = 1; number <= set.last; ++number) {
        const SectionReport report = check.examine(static_cast<int32_t>(number));
        missing_in_a_row = report.verdict == Verdict::missing ? missing_in_a_row + 1 : 0;
        int64_t run_end = set.last;  // unlisted: the rest, once 100 in a row are missing
        if (listed) {
            const auto next = std::upper_bound(numbers.begin(), numbers.end(), number);
            if (next != numbers.end() && *next <= set.last) run_end = *next - 1;
        }
        const bool fold = listed ? run_end - number + 1 > longest_listed_run : missing_in_a_row > longest_listed_run;
        if (report.verdict == Verdict::missing && fold) {
            const int64_t length = run_end - number + 1;
            counts[static_cast<int>(Verdict::missing)] += static_cast<long>(length);
            const std::string run = std::to_string(number) + "-" + std::to_string(run_end);
            const std::string detail = "a run of " + std::to_string(length) + " sections";
            if (people) {
                std::printf("%6s  %-20s %16s  missing (%s)\n", run.c_str(), "missing", "", detail.c_str());
            } else {
                std::printf("%s\t\t\tmissing\t%s\n", run.c_str(), detail.c_str());
            }
            number = run_end;
            missing_in_a_row = 0;
            continue;
        }
        ++counts[static_cast<int>(report.verdict)];
        const char* word = verdict_word(report.verdict);
        if (people) {
            std::string verdict = word;
            if (!report.detail.empty()) verdict += " (" + report.detail + ")";
            std::printf("%6ld  %-20s %16s  %s\n", static_cast<long>(report.number),
                        report.name.empty() ? "missing" : report.name.c_str(), payload_text(report).c_str(),
                        verdict.c_str());
        } else {
            std::printf("%ld\t%s\t%s\t%s\t%s\n", static_cast<long>(report.number), report.name.c_str(),
                        report.payload < 0 ? "" : std::to_string(report.payload).c_str(), word,
                        report.detail.c_str());
        }
    }

    std::string text_problem;
    if (uudecode) {
        text_problem = check.text_problem();
        if (people) {
            std::printf("\nUuencoded text : %s\n", text_problem.empty() ? "ok" : text_problem.c_str());
        } else {
            std::printf("text\t\t\t%s\t%s\n", text_problem.empty() ? "ok" : "damaged", text_problem.c_str());
        }
    }

    const long bad = counts[static_cast<int>(Verdict::damaged)] + counts[static_cast<int>(Verdict::missing)] +
                     counts[static_cast<int>(Verdict::foreign)];
    // A set with check values holds at least one section.
    const bool cut_short = check.continues_past(set.last);
    const bool sound =
        bad == 0 && text_problem.empty() && !(first_checked && set.last < 1) && !set.refused && !cut_short;
    uint32_t crc = 0;
    std::string summary;
    if (cut_short) {
        summary = format("Section %ld of the same cut follows the last: the first header's last section is damaged; "
                         "%s would not be the original.",
                         static_cast<long>(set.last) + 1, shown_name.c_str());
    } else if (set.refused) {
        summary = format("%s would be refused: not a name plivanto creates.", shown_name.c_str());
    } else if (set.last < 1 && first_checked) {
        summary = format("No sections: the first section's header is damaged; %s would not be the original.",
                         shown_name.c_str());
    } else if (set.last < 1) {
        summary = format("No sections: %s would be empty.", shown_name.c_str());
    } else if (!sound) {
        summary = format("%ld sections: %ld missing, %ld damaged, %ld foreign: %s would not be the original.",
                         static_cast<long>(set.last), counts[static_cast<int>(Verdict::missing)],
                         counts[static_cast<int>(Verdict::damaged)], counts[static_cast<int>(Verdict::foreign)],
                         shown_name.c_str());
    } else if (counts[static_cast<int>(Verdict::unverified)] > 0) {
        summary = format("All %ld sections present, %ld without check values: %s cannot be verified.",
                         static_cast<long>(set.last), counts[static_cast<int>(Verdict::unverified)], shown_name.c_str());
    } else if (check.whole_file_crc(crc)) {
        summary = format("All %ld sections ok: %s will be rebuilt exactly (CRC-32 %08x).", static_cast<long>(set.last),
                         shown_name.c_str(), static_cast<unsigned>(crc));
    }
    if (people) {
        std::printf("\n%s\n", summary.c_str());
    } else {
        std::printf("summary\t\t\t%s\t%s\n", sound ? "ok" : "failed", summary.c_str());
    }
    return sound ? 0 : 1;
}
