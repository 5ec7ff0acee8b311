// Reads arbitrary bytes as a section header, in both phases: the first
// line (header phase) and the whitespace-delimited token (copy phase).
#include <unistd.h>

#include <cstring>

#include <vector>

#include "fuzz_support.h"
#include "shared/section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const char*>(data);

    char line[256] = {};
    // Input refused here ends the run, so the copy phase below sees only bytes whose first line
    // was taken.
    if (!take_first_line(bytes, size, line)) return 0;
    const HeaderFields first = split_header(line, false);
    if (first.name != nullptr) {
        const char* own = last_dos_component(first.name);
        if (!is_unusable_file_name(own) && std::strlen(own) > 255) __builtin_trap();
        (void)base_name_length(first.name);
    }
    if (first.last != nullptr) (void)read_number(first.last);

    char token[256] = "x;previous;y;1;2";
    // read_header_token takes a descriptor, so the same bytes are offered again through one,
    // placed at their start.
    const int fd = memory_file(data, size);
    std::vector<unsigned char> block(4096);
    const TokenResult result = read_header_token(fd, token, block);
    ::close(fd);
    if (result == TokenResult::found || result == TokenResult::none) {
        // The buffer has 256 bytes: a longer string would mean its terminator lies outside it.
        if (std::strlen(token) > 255) __builtin_trap();
        const HeaderFields copy = split_header(token, true);
        if (copy.last != nullptr) (void)read_number(copy.last);
        if (copy.offset != nullptr) {
            (void)read_number(copy.offset);
            CheckValues check;
            // A field that reads as check values must have at least 19 characters; accepting a
            // shorter one traps.
            if (read_check_values(copy.offset, check) && std::strlen(copy.offset) < 19) __builtin_trap();
        }
    }
    return 0;
}
