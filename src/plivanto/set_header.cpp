#include "plivanto/set_header.h"

#include <algorithm>
#include <cstring>

#include "plivanto/recovery_set.h"
#include "shared/console_text.h"
#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/text.h"

namespace {

// The start of a section as the header phase reads it.
struct HeaderStart {
    char bytes[first_line_read_size];
    size_t length = 0;
    HeaderForm form = HeaderForm::plain;
};

// False when `name` cannot be opened as a regular file; fails the run when
// it can but not be read.
bool read_header_start(const char* name, HeaderStart& start, FileId& identity)
{
    FileInfo info;
    FileHandle section = open_regular_file(name, info);
    if (!section.is_open()) return false;
    const ssize_t n = read_fully(section.fd(), start.bytes, sizeof start.bytes);
    if (n < 0 || !section.close()) fail_reading(name);
    start.length = static_cast<size_t>(n);
    start.form = header_form(start.bytes, start.length);
    identity = info.id;
    return true;
}

// Header phase: the fields of a first line; false when it names no file.
bool take_fields(const HeaderStart& start, const char* name, char (&line)[name_buffer_size], SetHeader& set)
{
    // A longer line would give a cut name: refuse it rather than guess.
    if (!take_first_line(start.bytes, start.length, line)) {
        fail(1, format("\nSection header too long (over 254 characters) : %s\n", name));
    }
    const HeaderFields fields = split_header(line, false);
    if (fields.name == nullptr) return false;
    set.name = fields.name;
    set.has_last = fields.last != nullptr;
    set.last = set.has_last ? read_number(fields.last) : 0;
    return true;
}

bool holds(const HeaderStart& start)
{
    return start.form == HeaderForm::checked || start.form == HeaderForm::legacy;
}

// The set a header that holds describes: its name and last section.
struct Described {
    std::string set;  // name and last, as its fields spell them
    int32_t last = 0;
};
Described set_described(const HeaderStart& start)
{
    char line[name_buffer_size] = "";
    if (!take_first_line(start.bytes, start.length, line)) return {};
    const HeaderFields fields = split_header(line, false);
    const std::string last = fields.last != nullptr ? fields.last : "";
    return {std::string(fields.name != nullptr ? fields.name : "") + ";" + last, read_number(last.c_str())};
}

// What the set's other sections say of a first header: `found` holds a
// header that holds, of the set the sections' headers bear out best (none
// when two sets are borne out as well); `krovets` tells whether any of
// them is krovet's at all (held or damaged). Every section present is
// looked at: damage can make more than one header look like another
// splitter's, so no single other section can vouch that a set is one, and
// sections of another cut (an older, longer one) may stand beside it.
struct OtherHeaders {
    bool krovets = false;
    bool trusted = false;
    bool disagree = false;  // two sets, borne out as well
};
OtherHeaders look_at_others(const std::string& base, const FileId& first, HeaderStart& found)
{
    OtherHeaders others;
    struct Held {
        int32_t number;
        Described set;
        HeaderStart start;
    };
    std::vector<Held> held;
    // False when no section stands under that number.
    const auto look = [&](int32_t number) {
        FileId identity;
        HeaderStart start;
        const std::string name = section_file_name(base, number);
        if (!read_header_start(name.c_str(), start, identity)) return false;
        if (identity == first) return true;
        start.form = later_header_form(start.bytes, start.length);
        others.krovets = others.krovets || start.form != HeaderForm::plain;
        if (holds(start)) held.push_back({number, set_described(start), start});
        return true;
    };
    const PresentSections present = present_sections(base);
    if (present.listed) {
        for (const int32_t number : present.numbers) {
            if (number >= 1) (void)look(number);
        }
    } else {
        // Unlisted: up to the first number not found.
        for (int32_t number = 1; number < INT32_MAX && look(number); ++number) {
        }
    }
    // A set is borne out by the headers that describe it, and contradicted
    // by those of its numbers that describe another: the sections an
    // older, longer cut left past a new one's last contradict nothing of
    // the new one, while the new one's contradict the old.
    struct Score {
        const Held* example;
        long contradicted;
        long borne_out;
    };
    std::vector<Score> scores;
    for (const Held& candidate : held) {
        if (std::any_of(scores.begin(), scores.end(), [&](const Score& s) { return s.example->set.set == candidate.set.set; })) {
            continue;
        }
        Score score{&candidate, 0, 0};
        for (const Held& other : held) {
            if (other.set.set == candidate.set.set) {
                ++score.borne_out;
            } else if (other.number <= candidate.set.last) {
                ++score.contradicted;
            }
        }
        scores.push_back(score);
    }
    const auto better = [](const Score& a, const Score& b) {
        return a.contradicted != b.contradicted ? a.contradicted < b.contradicted : a.borne_out > b.borne_out;
    };
    std::sort(scores.begin(), scores.end(), better);
    if (scores.empty()) return others;
    others.disagree = scores.size() > 1 && !better(scores[0], scores[1]);
    others.trusted = !others.disagree;
    if (others.trusted) found = scores.front().example->start;
    return others;
}

}  // namespace

namespace {

SetHeader read_set_header(const char* first_section, char (&line)[name_buffer_size], bool as_it_stands)
{
    HeaderStart start;
    SetHeader set;
    if (!read_header_start(first_section, start, set.identity)) fail_reading(first_section);
    // Every section ever written has a line end after its header: one that
    // ends inside its first line is none.
    const bool line_ends = start.length == sizeof start.bytes || std::memchr(start.bytes, '\n', start.length) != nullptr;
    const bool names_a_file = line_ends && take_fields(start, first_section, line, set);
    const std::string base(first_section, base_name_length(first_section));
    set.checked = start.form != HeaderForm::plain;
    if (names_a_file && holds(start)) return set;
    if (as_it_stands && names_a_file && start.form == HeaderForm::plain) {
        set.provisional = true;
        return set;
    }
    // A first section that is none at all is outvoted only where recovery
    // sections show the set is krovet's and could rebuild it.
    RecoveryHeader recovery;
    const bool recovery_header = find_recovery_header(base, recovery);
    if (!names_a_file && !recovery_header) fail_not_a_section();

    // A damaged first header is outvoted: the name and the count come from
    // the headers that hold. One of another splitter's is looked past only
    // when the section after it shows the set carries check values.
    HeaderStart other;
    const OtherHeaders others = look_at_others(base, set.identity, other);
    if (others.disagree) {
        fail(1, format("\nSection header damaged, and the other sections' headers disagree : %s\n", first_section));
    }
    if (!others.trusted) {
        // Recovery sections that hold vouch for the set as well; one whose
        // header holds shows at least that the set is krovet's.
        if (recovery_header) {
            const RecoverySet sections = find_recovery_sections(base, recovery.name);
            if (sections.found) {
                set.name = recovery.name;
                set.has_last = true;
                set.last = sections.plan.data_sections;
                set.checked = true;
                set.outvoted = true;
                return set;
            }
        }
        if (!names_a_file) fail_not_a_section();
        // Another splitter's set, unless its other sections are krovet's
        // (a recovery section's header among them).
        const bool krovets = others.krovets || recovery_header;
        if (start.form == HeaderForm::plain && !krovets) return set;
        fail(1, format("\nSection header damaged, and no other section's header holds : %s\n", first_section));
    }
    char other_line[name_buffer_size];
    (void)take_fields(other, first_section, other_line, set);
    copy_text(line, other_line);
    set.checked = true;
    set.outvoted = true;
    return set;
}

}  // namespace

SetHeader read_set_header(const char* first_section, char (&line)[name_buffer_size])
{
    return read_set_header(first_section, line, false);
}

SetHeader read_set_header_as_it_stands(const char* first_section, char (&line)[name_buffer_size])
{
    return read_set_header(first_section, line, true);
}

bool plain_first_header_stands(const std::string& base, int32_t last, const FileId& first)
{
    // False when a section stands under `number` and its header is krovet's.
    bool stands = true;
    const auto plain = [&](int64_t number) {
        FileId identity;
        HeaderStart start;
        const std::string name = section_file_name(base, static_cast<int32_t>(number));
        if (!read_header_start(name.c_str(), start, identity)) return false;
        stands = stands && (identity == first || later_header_form(start.bytes, start.length) == HeaderForm::plain);
        return true;
    };
    const int64_t after = std::max<int32_t>(last, 0) + int64_t{1};
    if (last >= 2) {
        // The copy read other headers, all another splitter's: the sections
        // after the last, up to the first number not there, and the first
        // recovery sections by name, are all that is left to see. No
        // listing of what may be a directory of many thousand files.
        for (int64_t number = after; number < INT32_MAX && stands && plain(number); ++number) {
        }
        for (int32_t number = 1; number <= 3 && stands; ++number) {
            std::string found_base;
            RecoveryHeader header;
            stands = !read_as_recovery_section(recovery_file_name(base, number).c_str(), found_base, header);
        }
        return stands;
    }
    // The copy read no other header (the count says 0 or 1, perhaps
    // damaged): every section the directory holds past it, and every
    // recovery section, is looked at.
    const PresentSections present = present_sections(base);
    if (present.listed) {
        for (const int32_t number : present.numbers) {
            if (number >= after) (void)plain(number);
        }
    } else {
        for (int64_t number = after; number < INT32_MAX && stands && plain(number); ++number) {
        }
    }
    RecoveryHeader recovery;
    return stands && !find_recovery_header(base, recovery);
}

SetHeader read_set_header_from_recovery(const char* named, std::string& base)
{
    RecoveryHeader header;
    std::string named_base;
    if (!has_recovery_extension(named, base)) fail_reading(named);
    if (!read_as_recovery_section(named, named_base, header) && !find_recovery_header(base, header)) {
        fail(1, format("\nSection header damaged, and no other section's header holds : %s\n", named));
    }
    SetHeader set;
    if (!file_id_of_path(named, set.identity)) fail_reading(named);
    const RecoverySet recovery = find_recovery_sections(base, header.name);
    if (!recovery.found) fail_reading(named);
    set.name = header.name;
    set.has_last = true;
    set.last = recovery.plan.data_sections;
    set.checked = true;
    return set;
}

bool is_refused_output_name(const char* name)
{
    return has_control_byte(name) || is_unusable_file_name(last_dos_component(name));
}

SectionHeader read_section_header(int fd, char* token, std::span<unsigned char> block, BlockWindow* window,
                                  std::optional<size_t> already_read)
{
    SectionHeader header;
    BlockWindow seen;
    BlockWindow& read = window != nullptr ? *window : seen;
    header.token = read_header_token(fd, token, block, &read, already_read);
    if (header.token == TokenResult::read_error || header.token == TokenResult::too_long) return header;
    // The line as written, whitespace and all: the token alone would not
    // show a header cut short by a byte turned into a blank.
    const auto* bytes = reinterpret_cast<const char*>(block.data());
    const size_t seen_length = std::min(read.length, header_line_read_size);
    if (read.start == 0 && (seen_length == header_line_read_size || std::memchr(bytes, '\n', seen_length) != nullptr)) {
        header.form = later_header_form(bytes, seen_length);
    } else {
        char line[header_line_read_size];
        const ssize_t n = read_at(fd, line, sizeof line, 0);
        if (n < 0) {
            header.token = TokenResult::read_error;
            return header;
        }
        header.form = later_header_form(line, static_cast<size_t>(n));
    }
    header.fields = split_header(token, true);
    header.checked = header.form != HeaderForm::plain && header.fields.offset != nullptr &&
                     read_check_values(header.fields.offset, header.check);
    return header;
}

bool placed_at(const SectionHeader& header, const std::string& name, int32_t last, int32_t number)
{
    const HeaderFields& fields = header.fields;
    return header.token == TokenResult::found && header.form != HeaderForm::damaged && header.checked &&
           fields.name != nullptr && name == fields.name && fields.number != nullptr &&
           read_number(fields.number) == number && fields.last != nullptr && read_number(fields.last) == last &&
           read_number(fields.offset) >= 0;
}

bool header_read_in(std::span<const unsigned char> bytes)
{
    // As read_header_token goes through its first block.
    size_t k = 0;
    while (k < bytes.size() && is_space_byte(bytes[k])) ++k;
    for (size_t length = 0; k < bytes.size() && !is_space_byte(bytes[k]); ++k, ++length) {
        if (length == name_buffer_size - 1) return true;  // too long: the run ends on it
    }
    if (k == bytes.size()) return false;  // no token yet: it reads on
    // As read_section_header looks for the line.
    const size_t seen = std::min(bytes.size(), header_line_read_size);
    return seen == header_line_read_size || std::memchr(bytes.data(), '\n', seen) != nullptr;
}

bool counts_no_sections_though_checked(const SetHeader& set)
{
    return set.checked && set.last < 1;
}

void fail_not_a_section()
{
    fail(1, "\nNon-krovetted input file section. Program terminated.\n");
}
