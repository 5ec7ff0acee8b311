/*
 * Turns a uuencoded text back into the file it carries. do_uudecode searches the input for a begin
 * line, takes the output name from it and lets decode turn lines into bytes until the zero-length
 * line; the line after that must be the end line. These steps share one LineReader, so each picks
 * up where the previous one stopped. DecodedOutput gathers the bytes and has to be flushed
 * explicitly at the end.
 */
#include "uudecoder.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "combine.h"
#include "combine_state.h"
#include "failure.h"
#include "files.h"
#include "section.h"
#include "text.h"

LineReader::LineReader() : buffer_(capacity) {}

void LineReader::reset(int fd)
{
    fd_ = fd;
    at_end_ = false;
    start_ = 0;
    stop_ = 0;
}

bool LineReader::refill()
{
    // The unread bytes move to the front to make room, so a pointer that next gave out earlier is
    // no longer valid. Reading goes on until more than piece_limit bytes are there or the input
    // ends, because one read may bring less.
    std::memmove(buffer_.data(), buffer_.data() + start_, stop_ - start_);
    stop_ -= start_;
    start_ = 0;
    while (!at_end_ && stop_ - start_ <= piece_limit) {
        const ssize_t n = read_some(fd_, buffer_.data() + stop_, capacity - stop_);
        if (n < 0) return false;
        if (n == 0) at_end_ = true;
        stop_ += static_cast<size_t>(n);
    }
    return true;
}

LineReader::Result LineReader::next(const char*& data, size_t& length)
{
    if (stop_ - start_ <= piece_limit && !at_end_ && !refill()) return Result::error;
    if (start_ == stop_) return Result::end;
    // A line longer than piece_limit comes out in several pieces, and only the last holds the
    // newline; the final line of the input may have none.
    const size_t window = std::min(stop_ - start_, piece_limit);
    data = buffer_.data() + start_;
    const void* line_end = std::memchr(data, '\n', window);
    length = line_end != nullptr ? static_cast<size_t>(static_cast<const char*>(line_end) - data) + 1 : window;
    start_ += length;
    return Result::piece;
}

int TO_DEC(const char* p, unsigned char*& f, int n)
{
    const int c1 = DEC(p[0]) << 2 | DEC(p[1]) >> 4;
    const int c2 = DEC(p[1]) << 4 | DEC(p[2]) >> 2;
    const int c3 = DEC(p[2]) << 6 | DEC(p[3]);
    // n is what the line still owes, so the last group stores only its real bytes. The casts drop
    // the bits that belong to the neighbouring byte.
    if (n >= 1) *f++ = static_cast<unsigned char>(c1);
    if (n >= 2) *f++ = static_cast<unsigned char>(c2);
    if (n >= 3) *f++ = static_cast<unsigned char>(c3);
    return 0;
}

int decode_line(const char* piece, size_t length, unsigned char* out)
{
    int n = length > 0 ? DEC(piece[0]) : 0;
    if (n <= 0) return -1;
    const int produced = n;
    // A length of 10 needs 1 + 4 * 4 = 17 characters and is stored as 3, 3, 3 and 1 bytes. The 21
    // groups that padded can hold are enough for a length of 63.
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
    // Unsigned arithmetic wraps in a defined way, and only the low 16 bits are kept: -1 becomes
    // 0xFFFF, which is -1 again in mode.
    if (negative) value = 0u - value;
    mode = static_cast<int16_t>(value & 0xFFFFu);

    while (is_space_byte(*p)) ++p;
    if (*p == '\0') return false;
    size_t k = 0;
    while (*p != '\0' && !is_space_byte(*p)) dest[k++] = static_cast<char>(*p++);
    dest[k] = '\0';
    return true;
}

namespace {

// Decoded bytes collect here and go out in large writes.
class DecodedOutput {
public:
    DecodedOutput(int fd, const char* name) : fd_(fd), data_(capacity) { copy_text(name_, name); }
    // Room for one decoded line.
    unsigned char* room()
    {
        if (capacity - used_ < 64) flush();
        return data_.data() + used_;
    }
    void commit(int count) { used_ += static_cast<size_t>(count); }
    void flush()
    {
        if (!write_all(fd_, data_.data(), used_)) fail_writing(name_);
        used_ = 0;
    }

private:
    static constexpr size_t capacity = 1 << 20;
    int fd_;
    char name_[128] = {};
    size_t used_ = 0;
    std::vector<unsigned char> data_;
};

void decode(LineReader& in, DecodedOutput& out)
{
    for (;;) {
        const char* piece = nullptr;
        size_t length = 0;
        switch (in.next(piece, length)) {
        case LineReader::Result::error:
            fail_reading(state.infilename);
        case LineReader::Result::end:
            // What was decoded is still written before the run fails with status 10.
            out.flush();
            fail(10, "Short file\n");
        case LineReader::Result::piece:
            break;
        }
        const int produced = decode_line(piece, length, out.room());
        if (produced < 0) return;
        out.commit(produced);
    }
}

bool is_end_line(const char* piece, size_t length)
{
    // The newline is required: an end at the very end of the input without one is not accepted.
    return (length == 4 && std::memcmp(piece, "end\n", 4) == 0) ||
           (length == 5 && std::memcmp(piece, "end\r\n", 5) == 0);
}

}  // namespace

void do_uudecode()
{
    FileHandle input = open_for_reading(state.infilename);
    if (!input.is_open() || !is_regular_file(input.fd())) fail_reading(state.infilename);
    FileId input_id;
    if (!file_id_of(input.fd(), input_id)) fail_reading(state.infilename);
    LineReader in;
    in.reset(input.fd());

    const char* piece = nullptr;
    size_t length = 0;
    for (;;) {
        const LineReader::Result result = in.next(piece, length);
        if (result == LineReader::Result::error) fail_reading(state.infilename);
        if (result == LineReader::Result::end) fail(3, "No begin line\n", Channel::standard_error);
        // Text before the begin line, such as mail headers, is skipped.
        if (length >= 6 && std::memcmp(piece, "begin ", 6) == 0) break;
    }
    int16_t mode = 0;
    char name[128];
    if (!parse_begin_line(piece, length, mode, name)) fail(3, "No begin line\n", Channel::standard_error);

    // The name comes from the file: it may only name a file here, and never
    // one of this run's inputs.
    if (has_control_byte(name)) fail_writing(without_control_bytes(name).c_str());
    char dest[128];
    // Only the last part is used, so a name like ../x becomes x in the current directory. The
    // input tests below have to come before create_output, since the output must not replace a
    // file still being read.
    copy_text(dest, last_path_component(name));
    if (is_unusable_file_name(dest)) fail_writing(name);
    FileId existing;
    if (is_input_file(dest) || (file_id_of_path(dest, existing) && existing == input_id)) {
        fail_writing(dest);
    }
    FileHandle output;
    if (create_output(dest, output) != CreateResult::ok) fail_writing(dest);
    DecodedOutput out(output.fd(), dest);

    decode(in, out);
    // The last partial block goes out before the end line is looked for, so it is written even
    // when that line turns out to be missing.
    out.flush();

    const LineReader::Result result = in.next(piece, length);
    if (result == LineReader::Result::error) fail_reading(state.infilename);
    if (result == LineReader::Result::end || !is_end_line(piece, length)) {
        fail(5, "No end line\n", Channel::standard_error);
    }
    if (!output.close()) fail_writing(dest);
    std::printf("\nDone UUdecoding \"%s\".\n", dest);
}
