#include "plivanto/raw_join.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "plivanto/combine_state.h"
#include "plivanto/input_files.h"
#include "plivanto/new_output.h"
#include "plivanto/run_report.h"
#include "shared/progress.h"
#include "plivanto/section_chain.h"
#include "shared/byte_buffer.h"
#include "shared/console_text.h"
#include "shared/copy_engine.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/section.h"
#include "shared/text.h"
#include "shared/write_gatherer.h"

bool read_piece_name(const char* name, PieceName& piece)
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return false;
    const char* digits = dot + 1;
    const size_t count = std::strlen(digits);
    if (count == 0 || count > 10) return false;
    int64_t number = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        number = number * 10 + (*p - '0');
    }
    if (number > INT32_MAX) return false;
    piece.base.assign(name, dot);
    piece.number = static_cast<int32_t>(number);
    piece.digits = static_cast<int>(count);
    return true;
}

std::string piece_file_name(const PieceName& piece, int32_t number)
{
    std::string digits = std::to_string(number);
    const auto wanted = static_cast<size_t>(piece.digits);
    if (digits.size() < wanted) digits.insert(0, wanted - digits.size(), '0');
    return piece.base + "." + digits;
}

namespace {

// Where the directory cannot be listed, how many numbers past the first
// missing one are looked at for a piece that would show a gap.
constexpr int32_t look_ahead = 16;

// True when something stands under `name`, a link included. Only a name
// surely not there is no piece: any other failure to look ends the run,
// never the set early.
bool piece_exists(const std::string& name)
{
    if (name_exists(name.c_str())) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
    fail_reading(name.c_str());
}

// The number of the last piece: the one before the first number missing.
int32_t last_piece(const PieceName& piece)
{
    int64_t number = piece.number;
    while (number < INT32_MAX && piece_exists(piece_file_name(piece, static_cast<int32_t>(number + 1)))) ++number;
    return static_cast<int32_t>(number);
}

// The first piece numbered above `missing`, when there is one: the set has
// a gap, and joining up to it would give a file cut short. The directory's
// listing shows every number there; one that cannot be listed has the next
// few numbers looked at. A number listed under another spelling only
// (NAME.0004 beside NAME.003) is no piece of this set.
bool higher_piece(const PieceName& piece, int32_t missing, std::string& found)
{
    const PresentSections present = present_sections(piece.base);
    std::vector<int32_t> numbers = present.numbers;
    if (!present.listed) {
        for (int64_t number = int64_t{missing} + 1; number <= int64_t{missing} + look_ahead && number <= INT32_MAX;
             ++number) {
            numbers.push_back(static_cast<int32_t>(number));
        }
    }
    for (const int32_t number : numbers) {
        if (number <= missing) continue;
        found = piece_file_name(piece, number);
        if (piece_exists(found)) return true;
    }
    return false;
}

// Whether a piece starts as a section krovet writes: a line that says it is
// krovet's (its older headers without check values and damaged ones too),
// or a header that holds.
bool starts_with_krovet_header(const std::string& name)
{
    FileInfo info;
    FileHandle file = open_regular_file(name.c_str(), info);
    if (!file.is_open()) fail_reading(name.c_str());
    char bytes[header_line_read_size];
    const ssize_t n = read_fully(file.fd(), bytes, sizeof bytes);
    if (n < 0 || !file.close()) fail_reading(name.c_str());
    const auto length = static_cast<size_t>(n);
    const HeaderForm form = header_form(bytes, length);
    return std::string_view(bytes, length).starts_with("KROVET;") || form == HeaderForm::checked ||
           form == HeaderForm::legacy;
}

// A krovet set given as pieces is joined as asked, headers and all; the
// note names the run that rebuilds the original. A krovet section that was
// itself cut into pieces has a header in its first piece only: joined, it
// is that section again, and nothing is said.
void note_krovet_set(const PieceName& piece, int32_t last, const char* first)
{
    if (!starts_with_krovet_header(first)) return;
    if (last > piece.number && !starts_with_krovet_header(piece_file_name(piece, piece.number + 1))) return;
    const std::string shown = shown_name(first);
    std::printf("Note : %s is a krovetted section: joined as bytes, headers included (plivanto %s rebuilds the "
                "original)\n",
                shown.c_str(), shown.c_str());
}

// The piece before the one named is not joined; said when it is there, so
// that a set numbered from 0 is not joined without its first piece unawares.
void note_earlier_piece(const PieceName& piece, const char* first)
{
    if (piece.number == 0) return;
    const std::string earlier = piece_file_name(piece, piece.number - 1);
    if (!name_exists(earlier.c_str())) return;
    std::printf("Note : %s is there too; the join starts at %s\n", shown_name(earlier.c_str()).c_str(),
                shown_name(first).c_str());
}

// What the pieces hold, for the meter: asked only where one can be shown.
uint64_t total_size(const PieceName& piece, int32_t last)
{
    if (!meter_can_be_drawn()) return 0;
    uint64_t total = 0;
    for (int64_t number = piece.number; number <= last; ++number) {
        const std::string name = piece_file_name(piece, static_cast<int32_t>(number));
        FileHandle file = open_for_reading(name.c_str());
        FileInfo info;
        // The copy finds out why.
        if (!file.is_open() || !file_info(file.fd(), info)) break;
        total += static_cast<uint64_t>(info.size);
    }
    return total;
}

// A piece the block holds is read whole and gathered with the others, so
// that many small pieces cost few writes; a larger one is copied in the
// kernel where it can be.
void copy_piece(const FileHandle& file, const FileInfo& info, GatheredOutput& output, CopyBlock block,
                const char* name, const char* output_name)
{
    if (static_cast<uint64_t>(info.size) < block.size()) {
        // As many bytes as the piece holds, in one read: no second read to
        // see its end, which would double the reads of many small pieces.
        const ssize_t n = read_fully(file.fd(), block.data(), static_cast<size_t>(info.size));
        // Shorter than a moment ago: it changed while it was read.
        if (n != info.size) fail_reading(name);
        if (!output.append(block.data(), static_cast<size_t>(n))) fail_writing(output_name);
        return;
    }
    if (!output.flush()) fail_writing(output_name);
    copy_to_end_or_fail(file.fd(), output.fd(), block, name, output_name);
    // To standard output the gatherer counts what it wrote; this, once done.
    count_sent(info.size);
}

void copy_pieces(const PieceName& piece, int32_t last, const NewOutput& output, const char* output_name)
{
    const bool streaming = output.destination() == Destination::standard_output;
    GatheredOutput gathered(output.fd(), streaming ? &sent_count() : nullptr);
    ProgressMeter meter(total_size(piece, last),
                        [&output] { return static_cast<uint64_t>(std::max<int64_t>(output.size_so_far(), 0)); });
    ByteBuffer<unsigned char> block(copy_block_size);
    for (int64_t number = piece.number; number <= last; ++number) {
        const std::string name = piece_file_name(piece, static_cast<int32_t>(number));
        // Only a regular file is read, so nothing can keep the run waiting;
        // the piece was there a moment ago, so one that no longer opens is a
        // failure to read it, not the end of the set.
        FileInfo info;
        FileHandle file = open_regular_file(name.c_str(), info);
        if (!file.is_open()) fail_reading(name.c_str());
        // Never the output itself, nor the file it is to replace.
        if (info.id == output.id() || output.replaces(info.id)) fail_writing(output_name);
        meter.pause();
        say(format("Processing %s ...\n", shown_name(name.c_str()).c_str()));
        meter.resume();
        copy_piece(file, info, gathered, block, name.c_str(), output_name);
        if (!file.close()) fail_reading(name.c_str());
    }
    if (!gathered.flush()) fail_writing(output_name);
}

}  // namespace

namespace {

int join_pieces(const char* first_piece)
{
    PieceName piece;
    if (!read_piece_name(first_piece, piece)) {
        fail(1, format("\nNot a numbered piece (NAME.000, NAME.001, ...) : %s\n", shown_name(first_piece).c_str()));
    }
    // Created in the current directory, under the same rules as a name a
    // header gives.
    const std::string output_name = last_dos_component(piece.base.c_str());
    if (is_refused_output_name(output_name.c_str())) fail_writing(piece.base.c_str());

    // The whole set is known before anything is created: a gap is reported,
    // never joined over.
    if (!piece_exists(first_piece)) fail_reading(first_piece);
    const int32_t last = last_piece(piece);
    std::string higher;
    if (last < INT32_MAX && higher_piece(piece, last + 1, higher)) {
        const std::string missing = piece_file_name(piece, last + 1);
        fail(1, format("\nMissing piece : %s, though %s is there. Program terminated.\n",
                       shown_name(missing.c_str()).c_str(), shown_name(higher.c_str()).c_str()));
    }
    note_earlier_piece(piece, first_piece);
    note_krovet_set(piece, last, first_piece);

    say(format("Output file name : %s\n", shown_name(output_name.c_str()).c_str()));
    say(format("Last section : %ld\n", static_cast<long>(last)));
    say(format("\n%s\n", rule));
    note_section_base(piece.base.c_str());
    const Destination where = state.to_stdout ? Destination::standard_output : Destination::named;
    NewOutput output(output_name.c_str(), where, state.data_out);
    copy_pieces(piece, last, output, where == Destination::named ? output_name.c_str() : "standard output");

    say(format("%s\n\n", rule));
    const int64_t size = output.size_so_far();
    if (size < 0) fail_writing(output_name.c_str());
    say(format("Output file size : %lld\n", static_cast<long long>(size)));
    output.commit();
    say("Done.\n");
    return 0;
}

}  // namespace

int do_raw_join(const char* first_piece)
{
    try {
        return join_pieces(first_piece);
    } catch (Failure& failure) {
        if (state.to_stdout) failure.message += sent_only_line();
        throw;
    }
}
