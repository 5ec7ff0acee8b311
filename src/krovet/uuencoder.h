// Uuencoding, the splitter's "-u": the traditional layout that plivanto's
// decoder reads (begin 644, lines of 45 bytes, the grave accent for zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/byte_buffer.h"

// The longest name a begin line can carry: "begin 644 " and the name fill
// the 78 characters that plivanto's decoder reads of the line.
inline constexpr size_t max_begin_name_length = 68;

// Length of `input_size` bytes uuencoded under `name`: begin line, lines of
// 45 bytes, the zero-length line and "end".
uint64_t uuencoded_size(uint64_t input_size, const std::string& name);

// Produces the uuencoded text of a file, block by block.
class UuencodedSource {
public:
    UuencodedSource();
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
    ByteBuffer<unsigned char> block_;
};
