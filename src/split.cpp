/*
 * Cuts a file, or its uuencoded text, into numbered section files that each start with a header
 * line. krovet_main runs dispatch, which checks the arguments and fills a SplitJob; split then
 * works out the exact number of sections before it creates the first, since each header carries
 * the last number. Payload comes straight from the input or through UuencodedSource, whose text
 * must be exactly as long as uuencoded_size foretold. A Failure travels up to krovet_main, and on
 * its way the sections already created are removed.
 */
#include "split.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "combine.h"
#include "failure.h"
#include "files.h"
#include "plivanto.h"

std::optional<uint64_t> parse_section_size(const char* text)
{
    uint64_t value = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return std::nullopt;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    int shift = 0;
    switch (*p) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++p; break;
    case 'm': case 'M': shift = 20; ++p; break;
    case 'g': case 'G': shift = 30; ++p; break;
    default: return std::nullopt;
    }
    // Refuses anything after the suffix, as in 1kb, and a value whose shift would push bits out.
    // 1400k passes and becomes 1400 << 10 = 1433600.
    if (*p != '\0' || value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

bool fits_header_field(const std::string& name)
{
    for (const char c : name) {
        // A ';' would shift the fields that follow it. The cast keeps bytes above 127 from
        // reaching is_space_byte as negative numbers.
        if (c == ';' || is_space_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string section_header(const std::string& name, uint64_t n, uint64_t last)
{
    const std::string fields = "KROVET;" + name + ";" + std::to_string(n) + ";" + std::to_string(last) + ";";
    // The offset counts its own digits, so widths are tried until one fits. For X.BIN, section 1
    // of 1, the fields take 17 bytes: one digit gives 20, which needs two; two digits give 21,
    // which fits.
    for (size_t digits = 1;; ++digits) {
        const std::string offset = std::to_string(fields.size() + digits + 2);
        if (offset.size() == digits) return fields + offset + "\r\n";
    }
}

namespace {

uint64_t power_of_ten(int exponent)
{
    uint64_t value = 1;
    while (exponent-- > 0) value *= 10;
    return value;
}

int digit_count(uint64_t value)
{
    return static_cast<int>(std::to_string(value).size());
}

// Sections needed when the last section's number has `last_digits` digits.
std::optional<uint64_t> count_with(uint64_t total, uint64_t section_size, const std::string& name, int last_digits)
{
    // Takes the place of the last number, which is not known yet: only its width affects a
    // header's length.
    const uint64_t last_probe = power_of_ten(last_digits - 1);
    uint64_t count = 0;
    uint64_t remaining = total;
    // Each pass covers the numbers of one digit count, 1 to 9, then 10 to 99, as their headers are
    // equally long. Stopping at 19 digits keeps the group size, 9 * 10^18, within 64 bits. The
    // count == 0 part gives an empty input its one section.
    for (int digits = 1; digits <= 19 && (remaining > 0 || count == 0); ++digits) {
        const uint64_t header = section_header(name, power_of_ten(digits - 1), last_probe).size();
        // Checked for each group, since longer numbers leave less room. It also keeps the
        // subtraction from wrapping and the division below from dividing by zero.
        if (header + 1 > section_size) return std::nullopt;
        const uint64_t payload = section_size - header;
        const uint64_t group = 9 * power_of_ten(digits - 1);
        const uint64_t needed = remaining == 0 ? 1 : (remaining - 1) / payload + 1;
        const uint64_t taken = std::min(group, needed);
        count += taken;
        remaining -= std::min(remaining, taken * payload);
    }
    return count;
}

}  // namespace

std::optional<uint64_t> count_sections(uint64_t total, uint64_t section_size, const std::string& name)
{
    // The last section's number is in every header, so the count and the
    // headers' length depend on each other: settle its digit count.
    for (int last_digits = 1; last_digits <= 19; ++last_digits) {
        // With X.BIN, 1000 bytes and a size of 121, a one-digit guess yields 11 sections, a number
        // of two digits. The two-digit guess lengthens every header by a byte and still yields 11,
        // so that is the answer.
        const std::optional<uint64_t> count = count_with(total, section_size, name, last_digits);
        if (!count) return std::nullopt;
        if (digit_count(*count) <= last_digits) return count;
    }
    return std::nullopt;
}

uint64_t uuencoded_size(uint64_t input_size, const std::string& name)
{
    const uint64_t full_lines = input_size / 45;
    const uint64_t rest = input_size % 45;
    const uint64_t begin = std::strlen("begin 644 ") + name.size() + 1;
    // A full line is a length character, 60 characters for 45 bytes and a newline, hence 62. A
    // shorter last line rounds up to whole groups: 100 bytes leave 10, which take 2 + 4 * 4 = 18.
    const uint64_t last_line = rest == 0 ? 0 : 2 + 4 * ((rest + 2) / 3);
    return begin + full_lines * 62 + last_line + std::strlen("`\nend\n");
}

namespace {

char encode_six_bits(unsigned value)
{
    value &= 077;
    return value == 0 ? '`' : static_cast<char>(value + ' ');
}

void encode_line(const unsigned char* bytes, size_t count, std::string& text)
{
    text += encode_six_bits(static_cast<unsigned>(count));
    for (size_t k = 0; k < count; k += 3) {
        const unsigned b0 = bytes[k];
        // Bytes missing from the last group count as zero; the length character tells the decoder
        // how many are real. The three bytes of Cat come out as #0V%T.
        const unsigned b1 = k + 1 < count ? bytes[k + 1] : 0;
        const unsigned b2 = k + 2 < count ? bytes[k + 2] : 0;
        text += encode_six_bits(b0 >> 2);
        text += encode_six_bits((b0 << 4) | (b1 >> 4));
        text += encode_six_bits((b1 << 2) | (b2 >> 6));
        text += encode_six_bits(b2);
    }
    text += '\n';
}

}  // namespace

void UuencodedSource::reset(int fd, const std::string& name)
{
    fd_ = fd;
    input_done_ = false;
    finished_ = false;
    text_ = "begin 644 " + name + "\n";
    taken_ = 0;
}

bool UuencodedSource::encode_next_block()
{
    text_.clear();
    taken_ = 0;
    if (input_done_) {
        finished_ = true;
        return true;
    }
    // A block is a multiple of 45 bytes, so only the last line of the input can be short. A short
    // block marks the end; an input that ends exactly on a block boundary gets one more, empty
    // read that adds just the closing lines.
    const ssize_t n = read_fully(fd_, block_, block_bytes);
    if (n < 0) return false;
    const auto count = static_cast<size_t>(n);
    for (size_t k = 0; k < count; k += 45) encode_line(block_ + k, std::min<size_t>(45, count - k), text_);
    if (count < block_bytes) {
        input_done_ = true;
        text_ += "`\nend\n";
    }
    return true;
}

long UuencodedSource::read(char* out, size_t size)
{
    while (taken_ == text_.size()) {
        // finished_ is set one call after the closing lines were produced, so they are handed out
        // before 0 is returned.
        if (finished_) return 0;
        if (!encode_next_block()) return -1;
    }
    const size_t n = std::min(size, text_.size() - taken_);
    std::memcpy(out, text_.data() + taken_, n);
    taken_ += n;
    return static_cast<long>(n);
}

namespace {

void usage()
{
    std::printf("\nUsage : krovet [-u] <file> <section size>\n");
}

void short_help()
{
    std::printf("\n=================================================================\n");
    std::printf("Krovet v1.0 : cuts a file into sections for plivanto\n");
    std::printf("=================================================================\n");
    std::printf("\nEvery section is at most <section size> bytes, header included;\n");
    std::printf("the size may end in k, m or g (1024, 1048576, 1073741824).\n");
    std::printf("Sections are written into the current directory.\n");
    std::printf("\nExample Usages :\n");
    std::printf("1) krovet GAME.EXE 1400k  - cut into GAME.001, GAME.002, ...\n");
    std::printf("2) krovet -u PHOTO.JPG 60k - uuencode, then cut into PHOTO.001, ...\n");
    std::printf("   (put back with plivanto GAME.001 or plivanto -u PHOTO.001)\n");
}

// Removes the sections of a run that did not finish, so that no partial
// set is left behind.
class WrittenSections {
public:
    WrittenSections() = default;
    WrittenSections(const WrittenSections&) = delete;
    WrittenSections& operator=(const WrittenSections&) = delete;
    // Removes the files when split is left by an exception. A failing unlink is passed over, so
    // the original failure stays the one reported.
    ~WrittenSections()
    {
        if (!kept_) {
            for (const std::string& name : names_) ::unlink(name.c_str());
        }
    }
    void add(const std::string& name) { names_.push_back(name); }
    void keep() { kept_ = true; }

private:
    std::vector<std::string> names_;
    bool kept_ = false;
};

std::string section_file_name(const std::string& base, uint64_t n)
{
    char extension[16];
    format_extension(static_cast<int32_t>(n), extension, sizeof extension);
    return base + extension;
}

struct SplitJob {
    std::string input;        // FILE as typed
    std::string header_name;  // name carried in every header
    std::string base;         // section names are base + extension
    uint64_t section_size = 0;
    bool uuencode = false;
};

// The input must end where its size said: a file that grew while it was
// being cut would lose its tail.
bool at_end(int fd, UuencodedSource* encoded)
{
    char extra = 0;
    if (encoded != nullptr) return encoded->read(&extra, 1) == 0;
    return read_some(fd, &extra, 1) == 0;
}

void split(const SplitJob& job)
{
    FileHandle input = open_for_reading(job.input.c_str());
    FileId input_id;
    if (!input.is_open() || !file_id_of(input.fd(), input_id)) fail_reading(job.input.c_str());
    const int64_t input_size = get_filesize(input.fd());
    // pread leaves the file position alone, so copying still starts at byte 0; an empty file reads
    // 0 bytes and passes.
    char probe = 0;
    // A directory opens but cannot be read; find out before writing anything.
    if (input_size < 0 || ::pread(input.fd(), &probe, 1, 0) < 0) fail_reading(job.input.c_str());

    const auto source_size = static_cast<uint64_t>(input_size);
    const std::string file_name = last_path_component(job.input.c_str());
    // The begin line names the input file itself, while the section headers carry header_name, so
    // the two calculations take different names.
    const uint64_t total = job.uuencode ? uuencoded_size(source_size, file_name) : source_size;
    const std::optional<uint64_t> count = count_sections(total, job.section_size, job.header_name);
    if (!count) {
        fail(1, format("\nSection size %llu is too small for a header and one byte of data.\n",
                       static_cast<unsigned long long>(job.section_size)));
    }
    if (*count > INT32_MAX) fail(1, "\nToo many sections (more than 2147483647): choose a larger size.\n");
    // The last header is the longest, so testing it covers all; the 2 taken off is its CR LF.
    if (section_header(job.header_name, *count, *count).size() - 2 > 255) {
        fail(1, format("\nFile name too long for a section header : %s\n", job.header_name.c_str()));
    }
    // Every name is tested before the first section is created, since writing over the input would
    // destroy data still to be copied. Identity is compared, not spelling; an input called
    // GAME.001 in the current directory would clash with section 1.
    for (uint64_t n = 1; n <= *count; ++n) {
        FileId existing;
        const std::string name = section_file_name(job.base, n);
        if (file_id_of_path(name.c_str(), existing) && existing == input_id) {
            fail(1, format("\nA section would overwrite the input : %s\n", name.c_str()));
        }
    }

    std::printf("Input file name : %s\n", job.input.c_str());
    if (job.uuencode) std::printf("UUencoded as : %s\n", job.header_name.c_str());
    std::printf("Section size : %llu\n", static_cast<unsigned long long>(job.section_size));
    std::printf("Last section : %llu\n", static_cast<unsigned long long>(*count));
    std::printf("\n%s\n", rule);

    static UuencodedSource encoded;
    if (job.uuencode) encoded.reset(input.fd(), file_name);
    static char block[1 << 20];

    WrittenSections written;
    uint64_t remaining = total;
    for (uint64_t n = 1; n <= *count; ++n) {
        const std::string name = section_file_name(job.base, n);
        const std::string header = section_header(job.header_name, n, *count);
        // The header has the length count_sections assumed, so the subtraction cannot wrap and the
        // payloads add up to total. With 1000 bytes at 121, sections 1 to 9 carry 99 bytes,
        // section 10 carries 98 and section 11 the last 11.
        const uint64_t payload = std::min(remaining, job.section_size - header.size());
        std::printf("Writing %s ...\n", name.c_str());
        FileHandle section = create_for_writing(name.c_str());
        if (!section.is_open()) fail_writing(name.c_str());
        // Listed only once it is open, so a file that could not be opened is not deleted, yet
        // before the first write, so a half-written one is.
        written.add(name);
        if (!write_all(section.fd(), header.data(), header.size())) fail_writing(name.c_str());
        if (job.uuencode) {
            for (uint64_t left = payload; left > 0;) {
                const long n_read = encoded.read(block, static_cast<size_t>(std::min<uint64_t>(left, sizeof block)));
                // Reading 0 here means the input shrank after it was measured.
                if (n_read <= 0) fail_reading(job.input.c_str());
                if (!write_all(section.fd(), block, static_cast<size_t>(n_read))) fail_writing(name.c_str());
                left -= static_cast<uint64_t>(n_read);
            }
        } else {
            switch (copy_exactly(input.fd(), section.fd(), payload)) {
            case CopyResult::ok: break;
            case CopyResult::read_error: fail_reading(job.input.c_str());
            case CopyResult::write_error: fail_writing(name.c_str());
            }
        }
        // Some write errors only show when the file is closed, so this result counts as well.
        if (!section.close()) fail_writing(name.c_str());
        remaining -= payload;
    }
    // Must come before keep(), so that a grown input also removes the sections.
    if (!at_end(input.fd(), job.uuencode ? &encoded : nullptr)) fail_reading(job.input.c_str());
    written.keep();

    std::printf("%s\n\n", rule);
    std::printf("Sections written : %llu\n", static_cast<unsigned long long>(*count));
    std::printf("Done.\n");
}

int dispatch(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 0;
    }
    const std::string first = argv[1];
    if (first == "-h" || first == "-?") {
        short_help();
        usage();
        return 0;
    }
    const bool uuencode = first == "-u";
    const int at = uuencode ? 2 : 1;
    if (argc != at + 2) {
        usage();
        return 1;
    }
    SplitJob job;
    job.input = argv[at];
    job.uuencode = uuencode;
    const std::optional<uint64_t> size = parse_section_size(argv[at + 1]);
    if (!size) fail(1, format("\nInvalid section size : %s\n", argv[at + 1]));
    job.section_size = *size;

    const std::string file_name = last_path_component(job.input.c_str());
    if (is_unusable_file_name(file_name.c_str())) fail(1, format("\nNot a file name : %s\n", job.input.c_str()));
    if (!fits_header_field(file_name)) {
        fail(1, format("\nFile name holds whitespace or ';', which a section header cannot carry : %s\n",
                       file_name.c_str()));
    }
    // PHOTO.JPG gives sections named PHOTO.001 onwards; with -u their headers say PHOTO.UUE, the
    // name of the text they carry.
    job.base = file_name.substr(0, base_name_length(file_name.c_str()));
    job.header_name = uuencode ? job.base + ".UUE" : file_name;
    split(job);
    return 0;
}

}  // namespace

int krovet_main(int argc, char** argv)
{
    int status = 0;
    try {
        status = dispatch(argc, argv);
    } catch (const Failure& failure) {
        std::fwrite(failure.message.data(), 1, failure.message.size(), stdout);
        status = failure.status;
    }
    return finish_console(status);
}
