/*
 * Judges uuencoded text one piece at a time, a piece being a line with its LF or the first 79
 * bytes of a longer one. UuGrammar moves from the begin line through the body to the end line, and
 * its first problem settles the verdict. UuTextCheck cuts blocks of any size into such pieces and
 * turns the grammar's verdict into a message. Its finish must come after the last feed, since a
 * text that merely stops is judged only there.
 */
#include "plivanto/uu_text.h"

#include <algorithm>
#include <cstring>

#include "plivanto/line_reader.h"
#include "shared/console_text.h"
#include "shared/section.h"
#include "shared/text.h"

bool is_begin_line_start(const char* piece, size_t length)
{
    return length >= 6 && std::memcmp(piece, "begin ", 6) == 0;
}

// A line of 78 characters and LF fills the piece exactly and is whole; with CR LF the piece ends
// in the CR and the LF comes as a piece of its own.
bool begin_line_goes_on(size_t length, const char* piece)
{
    return length == LineReader::piece_limit && piece[length - 1] != '\n';
}

bool parse_begin_line(const char* line, size_t length, int16_t& mode, char* dest)
{
    // The line as a C string, as the scan would see it.
    char text[LineReader::piece_limit + 1];
    const size_t kept = std::min(length, LineReader::piece_limit);
    std::memcpy(text, line, kept);
    text[kept] = '\0';
    if (std::strncmp(text, "begin", 5) != 0) return false;

    const auto* p = reinterpret_cast<const unsigned char*>(text + 5);
    while (is_space_byte(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '7') return false;
    unsigned value = 0;
    for (; *p >= '0' && *p <= '7'; ++p) value = value * 8u + static_cast<unsigned>(*p - '0');
    if (negative) value = 0u - value;
    // Only the low 16 bits are kept: 100644 in octal is 33188, which comes out as -32348.
    mode = static_cast<int16_t>(value & 0xFFFFu);

    while (is_space_byte(*p)) ++p;
    if (*p == '\0') return false;
    // No bound is checked here: "begin" and one digit take 6 of at most 79 bytes, so the name has
    // 73 at most. It ends at the first blank.
    size_t k = 0;
    while (*p != '\0' && !is_space_byte(*p)) dest[k++] = static_cast<char>(*p++);
    dest[k] = '\0';
    return true;
}

bool is_end_line(const char* piece, size_t length)
{
    return (length == 4 && std::memcmp(piece, "end\n", 4) == 0) ||
           (length == 5 && std::memcmp(piece, "end\r\n", 5) == 0);
}

void UuGrammar::take(const char* piece, size_t length)
{
    switch (stage_) {
    case Stage::begin:
        // Other lines before the begin line are skipped, but one that starts with "begin " and
        // doesn't parse ends the search as a failure.
        if (is_begin_line_start(piece, length)) take_begin_line(piece, length);
        break;
    case Stage::begin_lf:
        // The LF of a begin line of 78 characters and CR LF.
        if (length == 1 && piece[0] == '\n') {
            settle_begin_line();
        } else {
            fail_with(UuProblem::begin_line_too_long);
        }
        break;
    case Stage::body:
        if (ends_body(piece, length)) stage_ = Stage::end;
        break;
    case Stage::end:
        if (is_end_line(piece, length)) {
            stage_ = Stage::done;
        } else {
            fail_with(UuProblem::no_end_line);
        }
        break;
    case Stage::done:
    case Stage::failed:
        break;
    }
}

void UuGrammar::finish()
{
    switch (stage_) {
    case Stage::begin: fail_with(UuProblem::no_begin_line); break;
    case Stage::begin_lf: fail_with(UuProblem::begin_line_too_long); break;
    case Stage::body: fail_with(UuProblem::ends_inside_body); break;
    case Stage::end: fail_with(UuProblem::no_end_line); break;
    case Stage::done:
    case Stage::failed:
        break;
    }
}

void UuGrammar::take_begin_line(const char* piece, size_t length)
{
    int16_t mode = 0;
    const bool parsed = parse_begin_line(piece, length, mode, name_);
    const std::string native = parsed ? name_read_from_file(name_) : std::string();
    // A converted name of 256 bytes or more doesn't fit with its NUL: name_ keeps the unconverted
    // one, and the size test below refuses it.
    if (native.size() < sizeof name_) copy_text(name_, native.c_str());
    if (!parsed) {
        begin_problem_ = UuProblem::no_begin_line;
    } else if (has_control_byte(name_)) {
        begin_problem_ = UuProblem::name_has_control_byte;
    } else if (native.size() >= sizeof name_ || is_unusable_file_name(last_dos_component(name_))) {
        // Only the last component is ever created, here.
        begin_problem_ = UuProblem::name_unusable;
    }
    // A longer line's rest would be read as a body line, and its name could
    // be cut: refused rather than decoded wrong. Only the LF of a line of 78
    // characters and CR LF is left over: that one is taken with it.
    if (!begin_line_goes_on(length, piece)) {
        settle_begin_line();
    } else if (piece[length - 1] == '\r') {
        stage_ = Stage::begin_lf;
    } else {
        fail_with(UuProblem::begin_line_too_long);
    }
}

void UuGrammar::settle_begin_line()
{
    if (begin_problem_ != UuProblem::none) {
        fail_with(begin_problem_);
    } else {
        stage_ = Stage::body;
    }
}

// Stage and problem change together, so a settled text without a problem is one that reached done.
void UuGrammar::fail_with(UuProblem problem)
{
    stage_ = Stage::failed;
    problem_ = problem;
}

void UuTextCheck::feed(const unsigned char* data, size_t size)
{
    // An unfinished piece stays in piece_ for the next block; once the verdict is settled, the
    // remaining bytes are ignored.
    for (size_t k = 0; k < size && !grammar_.settled(); ++k) {
        piece_.push_back(static_cast<char>(data[k]));
        if (data[k] == '\n' || piece_.size() == LineReader::piece_limit) {
            grammar_.take(piece_.data(), piece_.size());
            piece_.clear();
        }
    }
}

std::string UuTextCheck::finish()
{
    // An empty piece would count as the end of the body, so none is handed on. A last "end"
    // without its LF is, and fails as no end line.
    if (!piece_.empty()) grammar_.take(piece_.data(), piece_.size());
    piece_.clear();
    grammar_.finish();
    static_assert(LineReader::piece_limit == 79, "the message names the longest begin line");
    switch (grammar_.problem()) {
    case UuProblem::none: return "";
    case UuProblem::no_begin_line: return "no begin line";
    case UuProblem::begin_line_too_long: return "its begin line is too long (over 78 characters)";
    case UuProblem::name_has_control_byte:
    case UuProblem::name_unusable: return "its begin line names no file that can be written";
    case UuProblem::ends_inside_body: return "the text ends inside the body";
    case UuProblem::no_end_line: return "no end line";
    }
    return "";
}
