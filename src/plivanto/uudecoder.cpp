#include "plivanto/uudecoder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "plivanto/combine_state.h"
#include "plivanto/input_files.h"
#include "plivanto/progress.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/section.h"
#include "shared/text.h"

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

constexpr size_t full_line_characters = 60;
constexpr size_t full_line_bytes = 45;

// The line starting at `line` is a full line: its length in `used` (LF or
// CR LF included). Its 60 characters are checked for a LF by the decoder.
bool is_full_line_start(const char* line, size_t left, size_t& used)
{
    if (left < 62 || line[0] != 'M') return false;
    // A CR before the LF ends a line one character short: the line decoder
    // pads that one.
    if (line[61] == '\n' && line[60] != '\r') {
        used = 62;
        return true;
    }
    if (left >= 63 && line[61] == '\r' && line[62] == '\n') {
        used = 63;
        return true;
    }
    return false;
}

bool decode_full_line_scalar(const char* chars, unsigned char* out)
{
    if (std::memchr(chars, '\n', full_line_characters) != nullptr) return false;
    for (size_t k = 0; k < full_line_characters; k += 4) {
        unsigned char* f = out + k / 4 * 3;
        TO_DEC(chars + k, f, 3);
    }
    return true;
}

#if defined(__x86_64__) || defined(__i386__)

// Sixteen characters to twelve bytes: (c - 32) AND 63 for each, then the
// four six-bit values of each group packed into three bytes.
[[gnu::target("ssse3")]] inline __m128i decode_16(__m128i chars)
{
    // Chosen at run time beside an exact scalar path for every other processor.
    const __m128i values = _mm_and_si128(_mm_sub_epi8(chars, _mm_set1_epi8(32)), _mm_set1_epi8(63));
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

[[gnu::target("ssse3")]] bool decode_full_line_ssse3(const char* chars, unsigned char* out)
{
    // Four loads cover the 60 characters; the last overlaps the third.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 44));
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i any_lf = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)),
                                        _mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(d, lf)));
    if (_mm_movemask_epi8(any_lf) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), decode_16(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), decode_16(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), decode_16(c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 33), decode_16(d));
    return true;
}

[[gnu::target("avx2")]] inline __m256i decode_32(__m256i chars)
{
    const __m256i values = _mm256_and_si256(_mm256_sub_epi8(chars, _mm256_set1_epi8(32)), _mm256_set1_epi8(63));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_shuffle_epi8(
        groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                 14, 13, 12, -1, -1, -1, -1));
    // Each half holds twelve bytes: close the gap between them.
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

[[gnu::target("avx2")]] bool decode_full_line_avx2(const char* chars, unsigned char* out)
{
    // Two loads cover the 60 characters; the second overlaps the first.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + 28));
    const __m256i lf = _mm256_set1_epi8('\n');
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(b, lf))) != 0) return false;
    // 24 bytes from each, written 32 at a time: the second store starts
    // where the first one's meaningful bytes end, at 21 = 28 / 4 * 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), decode_32(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 21), decode_32(b));
    return true;
}

#endif

using FullLineDecoder = bool (*)(const char* chars, unsigned char* out);

FullLineDecoder decoder_for(DecoderPath path)
{
#if defined(__x86_64__) || defined(__i386__)
    if (path == DecoderPath::avx2) return decode_full_line_avx2;
    if (path == DecoderPath::ssse3) return decode_full_line_ssse3;
#else
    (void)path;
#endif
    return decode_full_line_scalar;
}

}  // namespace

DecoderPath best_decoder_path()
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return DecoderPath::avx2;
    if (__builtin_cpu_supports("ssse3")) return DecoderPath::ssse3;
#endif
    return DecoderPath::scalar;
}

size_t decode_full_lines(const char* text, size_t size, unsigned char* out, size_t room, DecoderPath path,
                         size_t& produced)
{
    const FullLineDecoder decode_line_of_45 = decoder_for(path);
    // The widest store writes 32 bytes from 21 into the line's 45.
    constexpr size_t spare = 8;
    size_t used = 0;
    produced = 0;
    size_t length = 0;
    while (room - produced >= full_line_bytes + spare && is_full_line_start(text + used, size - used, length) &&
           decode_line_of_45(text + used + 1, out + produced)) {
        used += length;
        produced += full_line_bytes;
    }
    return used;
}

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
    mode = static_cast<int16_t>(value & 0xFFFFu);

    while (is_space_byte(*p)) ++p;
    if (*p == '\0') return false;
    size_t k = 0;
    while (*p != '\0' && !is_space_byte(*p)) dest[k++] = static_cast<char>(*p++);
    dest[k] = '\0';
    return true;
}

namespace {

// Decoded bytes collect here and go out in large writes, on a thread of
// their own while the next block is decoded. A failed write is reported at
// the next hand-over, so it still ends the run before anything after it.
class DecodedOutput {
public:
    DecodedOutput(int fd, const char* name) : fd_(fd), filling_(capacity), writing_(capacity)
    {
        copy_text(name_, name);
    }
    DecodedOutput(const DecodedOutput&) = delete;
    DecodedOutput& operator=(const DecodedOutput&) = delete;
    ~DecodedOutput()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (writer_.joinable()) writer_.join();
    }
    // Room for one decoded line.
    unsigned char* room()
    {
        if (capacity - used_ < 64) hand_over();
        return filling_.data() + used_;
    }
    // Room for many: its size in `size`.
    unsigned char* free_space(size_t& size)
    {
        if (capacity - used_ < 4096) hand_over();
        size = capacity - used_;
        return filling_.data() + used_;
    }
    void commit(size_t count) { used_ += count; }
    // Everything decoded so far is written when this returns.
    void flush()
    {
        hand_over();
        wait_until_written();
    }

private:
    void hand_over()
    {
        wait_until_written();
        if (used_ == 0) return;
        if (!writer_.joinable()) writer_ = std::thread([this] { write_blocks(); });
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            filling_.swap(writing_);
            pending_ = used_;
        }
        used_ = 0;
        changed_.notify_all();
    }

    void wait_until_written()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_ == 0; });
        if (failed_) {
            lock.unlock();
            fail_writing(name_);
        }
    }

    void write_blocks()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ > 0 || stopping_; });
            if (pending_ == 0) return;
            const size_t size = pending_;
            lock.unlock();
            const bool written = failed_ || write_all(fd_, writing_.data(), size);
            lock.lock();
            failed_ = failed_ || !written;
            pending_ = 0;
            changed_.notify_all();
        }
    }

    static constexpr size_t capacity = 1 << 20;
    int fd_;
    char name_[128] = {};
    std::vector<unsigned char> filling_;
    size_t used_ = 0;
    // Shared with the writer.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned char> writing_;
    size_t pending_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

void decode(LineReader& in, DecodedOutput& out)
{
    const DecoderPath path = best_decoder_path();
    for (;;) {
        // Full lines, the bulk of any file from a standard encoder, straight
        // from the reader's block; every other line piece by piece.
        size_t buffered = 0;
        const char* text = in.buffered(buffered);
        size_t room = 0;
        unsigned char* space = out.free_space(room);
        size_t produced = 0;
        const size_t used = decode_full_lines(text, buffered, space, room, path, produced);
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
            fail(10, "Short file\n");
        case LineReader::Result::piece:
            break;
        }
        const int decoded = decode_line(piece, length, out.room());
        if (decoded < 0) return;
        out.commit(static_cast<size_t>(decoded));
    }
}

bool is_end_line(const char* piece, size_t length)
{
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
        if (length >= 6 && std::memcmp(piece, "begin ", 6) == 0) break;
    }
    int16_t mode = 0;
    char name[128];
    const bool parsed = parse_begin_line(piece, length, mode, name);
    // Its rest would be read as a body line, and its name could be cut:
    // refused rather than decoded wrong. Only the LF of a line of 78
    // characters and CR LF is left over: that one is taken with it.
    if (begin_line_goes_on(length, piece)) {
        const bool ends_in_cr = piece[length - 1] == '\r';
        const bool lf_follows = ends_in_cr && in.next(piece, length) == LineReader::Result::piece && length == 1 &&
                                piece[0] == '\n';
        if (!lf_follows) {
            fail(1, format("\nBegin line too long (over %d characters) : %s\n",
                           static_cast<int>(LineReader::piece_limit - 1), state.infilename));
        }
    }
    if (!parsed) fail(3, "No begin line\n", Channel::standard_error);

    // The name comes from the file: it may only name a file here, and never
    // one of this run's inputs.
    if (has_control_byte(name)) fail_writing(without_control_bytes(name).c_str());
    char dest[128];
    copy_text(dest, last_dos_component(name));
    if (is_unusable_file_name(dest)) fail_writing(name);
    FileId existing;
    if (is_input_file(dest) || (file_id_of_path(dest, existing) && existing == input_id)) {
        fail_writing(dest);
    }
    FileHandle output;
    if (create_output(dest, output) != CreateResult::ok) fail_writing(dest);
    DecodedOutput out(output.fd(), dest);

    const int text = input.fd();
    {
        const int64_t text_size = get_filesize(text);
        ProgressMeter meter(static_cast<uint64_t>(std::max<int64_t>(text_size, 0)), [text] {
            return static_cast<uint64_t>(std::max<off_t>(system_calls.seek(text, 0, SEEK_CUR), 0));
        });
        decode(in, out);
    }
    out.flush();

    const LineReader::Result result = in.next(piece, length);
    if (result == LineReader::Result::error) fail_reading(state.infilename);
    if (result == LineReader::Result::end || !is_end_line(piece, length)) {
        fail(5, "No end line\n", Channel::standard_error);
    }
    if (!output.close()) fail_writing(dest);
    std::printf("\nDone UUdecoding \"%s\".\n", dest);
}
