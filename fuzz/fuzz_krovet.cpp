// Cuts arbitrary bytes with krovet, plainly or with "-u", into sections of
// an arbitrary size, then puts them back together with plivanto: the
// rebuilt file must be the input. The first byte chooses "-u" (odd) and the
// next two the section size.
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "krovet/krovet.h"
#include "plivanto/plivanto.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    clear_directory();
    const bool uuencode = (data[0] & 1) != 0;
    const unsigned section_size = 1u + (static_cast<unsigned>(data[1]) << 8 | data[2]);
    write_file("IN.BIN", data + 3, size - 3);

    char program[] = "krovet";
    char option[] = "-u";
    char input[] = "IN.BIN";
    std::string size_text = std::to_string(section_size);
    char* plain[] = {program, input, size_text.data(), nullptr};
    char* encoding[] = {program, option, input, size_text.data(), nullptr};
    const int cut = uuencode ? krovet_main(4, encoding) : krovet_main(3, plain);
    if (cut == 1) return 0;  // a size too small for a header: refused
    if (cut != 0) __builtin_trap();

    // Rebuild where the input is gone, and compare.
    std::ifstream original("IN.BIN", std::ios::binary);
    const std::string expected(std::istreambuf_iterator<char>(original), {});
    if (std::rename("IN.BIN", "ORIGINAL") != 0) __builtin_trap();
    char joiner[] = "plivanto";
    char first[] = "IN.001";
    char* rebuild[] = {joiner, first, nullptr};
    char* decode[] = {joiner, option, first, nullptr};
    if ((uuencode ? plivanto_main(3, decode) : plivanto_main(2, rebuild)) != 0) __builtin_trap();
    std::ifstream rebuilt("IN.BIN", std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(rebuilt), {}) != expected) __builtin_trap();
    return 0;
}
