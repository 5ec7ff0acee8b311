#include "plivanto/uudecoder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "plivanto/combine_state.h"
#include "plivanto/run_report.h"
#include "plivanto/full_line_decoder.h"
#include "plivanto/input_files.h"
#include "plivanto/new_output.h"
#include "plivanto/line_reader.h"
#include "shared/progress.h"
#include "plivanto/uu_text.h"
#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/system_calls.h"
#include "shared/section.h"
#include "shared/text.h"
#include "shared/write_gatherer.h"

int decode_line(const char* piece, size_t length, unsigned char* out)
{
    if (ends_body(piece, length)) return -1;
    int n = DEC(piece[0]);
    const int produced = n;
    const size_t needed = 1 + static_cast<size_t>((n + 2) / 3) * 4;
    const char* bp = piece + 1;
    // A line shorter than its length says is read as if blank-padded, the
    // usual repair for lines whose trailing spaces were lost.
    char padded[1 + 21 * 4];
    const size_t content = line_content_length(piece, length);
    if (content < needed) {
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, piece, content);
        bp = padded + 1;
    }
    for (; n > 0; n -= 3, bp += 4) TO_DEC(bp, out, n);
    return produced;
}

namespace {

// Decoded bytes go out in large writes on a thread of their own.
using DecodedOutput = ThreadedGatheredOutput;

// Ends the run with the decoder's word for what is wrong with the text, if
// anything is.
void fail_on_problem(const UuGrammar& text)
{
    switch (text.problem()) {
    case UuProblem::none:
        return;
    case UuProblem::no_begin_line:
        fail(3, "No begin line\n", Channel::standard_error);
    case UuProblem::begin_line_too_long:
        fail(1, format("\nBegin line too long (over %d characters) : %s\n",
                       static_cast<int>(LineReader::piece_limit - 1), state.infilename));
    case UuProblem::name_has_control_byte:
        fail_writing(shown_name(text.name()).c_str());
    case UuProblem::name_unusable:
        fail_writing(text.name());
    case UuProblem::ends_inside_body:
        fail(10, "Short file\n");
    case UuProblem::no_end_line:
        fail(5, "No end line\n", Channel::standard_error);
    }
}

// Decodes the body, up to and including the line that ends it, which goes
// to `text`.
void decode(LineReader& in, DecodedOutput& out, UuGrammar& text)
{
    const DecoderPath path = best_decoder_path();
    for (;;) {
        // Full lines, the bulk of any file from a standard encoder, straight
        // from the reader's block; every other line piece by piece.
        size_t buffered = 0;
        const char* block = in.buffered(buffered);
        size_t room = 0;
        unsigned char* space = out.free_space(room);
        size_t produced = 0;
        const size_t used = decode_full_lines(block, buffered, space, room, path, produced);
        if (used > 0) {
            in.take(used);
            out.commit(produced);
            continue;
        }
        const char* piece = nullptr;
        size_t length = 0;
        switch (in.next(piece, length)) {
        case LineReader::Result::error:
            fail_reading(state.infilename);
        case LineReader::Result::end:
            out.flush();
            text.finish();
            fail_on_problem(text);  // the text ends inside the body
            return;
        case LineReader::Result::piece:
            break;
        }
        const int decoded = decode_line(piece, length, out.room());
        if (decoded < 0) {
            text.take(piece, length);
            return;
        }
        out.commit(static_cast<size_t>(decoded));
    }
}

// Takes pieces into `text` until it has taken the begin line, and the LF a
// begin line of 78 characters and CR LF leaves over.
void read_begin_line(LineReader& in, UuGrammar& text)
{
    const char* piece = nullptr;
    size_t length = 0;
    while (text.stage() == UuGrammar::Stage::begin || text.stage() == UuGrammar::Stage::begin_lf) {
        const LineReader::Result result = in.next(piece, length);
        // Only the search itself reports a read error: a begin line with
        // no LF to follow is too long, whatever the reason.
        if (result == LineReader::Result::error && text.stage() == UuGrammar::Stage::begin) {
            fail_reading(state.infilename);
        }
        if (result == LineReader::Result::piece) {
            text.take(piece, length);
        } else {
            text.finish();
        }
    }
}

// The body, then the line after it: everything after the begin line.
void decode_all(LineReader& in, DecodedOutput& out, UuGrammar& text, int fd)
{
    {
        const int64_t text_size = get_filesize(fd);
        ProgressMeter meter(static_cast<uint64_t>(std::max<int64_t>(text_size, 0)), [fd] {
            return static_cast<uint64_t>(std::max<off_t>(system_calls.seek(fd, 0, SEEK_CUR), 0));
        });
        decode(in, out, text);
    }
    out.flush();

    const char* piece = nullptr;
    size_t length = 0;
    const LineReader::Result result = in.next(piece, length);
    if (result == LineReader::Result::error) fail_reading(state.infilename);
    if (result == LineReader::Result::piece) {
        text.take(piece, length);
    } else {
        text.finish();
    }
    fail_on_problem(text);
}

}  // namespace

void do_uudecode()
{
    // After a rebuild, the file as it was written and verified, still held:
    // never whatever its name may meanwhile stand for.
    FileInfo info;
    FileHandle input = state.rebuilt.is_open() ? std::move(state.rebuilt) : open_regular_file(state.infilename, info);
    if (!input.is_open() || !seek_to(input.fd(), 0)) fail_reading(state.infilename);
    FileId input_id;
    if (!file_id_of(input.fd(), input_id)) fail_reading(state.infilename);
    LineReader in;
    in.reset(input.fd());

    UuGrammar text;
    read_begin_line(in, text);
    fail_on_problem(text);

    // The name comes from the file: it may only name a file here, and never
    // one of this run's inputs.
    char dest[128];
    copy_text(dest, last_dos_component(text.name()));
    FileId existing;
    if (file_id_of_path(dest, existing) && existing == input_id) {
        fail_writing(dest);
    }
    NewOutput output(dest, state.to_stdout ? Destination::standard_output : Destination::named, state.data_out);
    DecodedOutput out(output.fd(), dest);
    try {
        decode_all(in, out, text, input.fd());
    } catch (const Failure& failure) {
        // Text cut short, or no end line: the bytes decoded are kept.
        if (failure.status == 5 || failure.status == 10) {
            out.flush();
            output.commit();
        }
        throw;
    }
    output.commit();
    say(format("\nDone UUdecoding \"%s\".\n", shown_name(dest).c_str()));
}

