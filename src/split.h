// Cutting a file into the section files that plivanto puts back together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A section size: decimal digits with an optional k, m or g suffix (powers
// of 1024). Nothing when malformed, zero or out of range.
std::optional<uint64_t> parse_section_size(const char* text);

// A name can be carried in a header field only without whitespace or ';'.
bool fits_header_field(const std::string& name);

// "KROVET;<name>;<n>;<last>;<offset>" and CR LF; the offset is the header's
// own length.
std::string section_header(const std::string& name, uint64_t n, uint64_t last);

// Number of sections of at most `section_size` bytes, header included, that
// carry `total` payload bytes (one for none); nothing when the size cannot
// hold a header and one payload byte.
std::optional<uint64_t> count_sections(uint64_t total, uint64_t section_size, const std::string& name);

// Length of `input_size` bytes uuencoded under `name`: begin line, lines of
// 45 bytes, the zero-length line and "end".
uint64_t uuencoded_size(uint64_t input_size, const std::string& name);

// Produces the uuencoded text of a file, block by block.
class UuencodedSource {
public:
    // Starts at `fd`'s current position; the begin line names `name`.
    void reset(int fd, const std::string& name);
    // Up to `size` bytes of the text; 0 at its end, -1 on a read error.
    long read(char* out, size_t size);

private:
    bool encode_next_block();

    int fd_ = -1;
    bool input_done_ = false;
    bool finished_ = false;
    std::string text_;
    size_t taken_ = 0;
    static constexpr size_t block_bytes = size_t{45} * 8192;
    unsigned char block_[block_bytes];
};

// The whole splitter, as `main` runs it; returns the exit status.
int krovet_main(int argc, char** argv);
