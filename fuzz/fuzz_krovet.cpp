// Cuts arbitrary bytes with krovet, plainly or with "-u", into sections of
// an arbitrary size, then puts them back together with plivanto, in a
// directory in memory: the rebuilt file must be the input. The first byte
// chooses the options (1: "-u"; 2: "--align"; 4: "--no-align"; both of
// those, a usage error) and the next two the section size.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "krovet/krovet.h"
#include "memory_files.h"
#include "plivanto/plivanto.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const memory_files::Installed files;
    const bool uuencode = (data[0] & 1) != 0;
    const unsigned section_size = 1u + (static_cast<unsigned>(data[1]) << 8 | data[2]);
    write_file("IN.BIN", data + 3, size - 3);

    char program[] = "krovet";
    char option[] = "-u";
    char align[] = "--align";
    char no_align[] = "--no-align";
    char input[] = "IN.BIN";
    std::string size_text = std::to_string(section_size);
    std::vector<char*> cut_args{program};
    if (uuencode) cut_args.push_back(option);
    if ((data[0] & 2) != 0) cut_args.push_back(align);
    if ((data[0] & 4) != 0) cut_args.push_back(no_align);
    cut_args.insert(cut_args.end(), {input, size_text.data(), nullptr});
    const int cut = krovet_main(static_cast<int>(cut_args.size() - 1), cut_args.data());
    if (memory_files::open_handles() != 0) __builtin_trap();
    if (cut == 1) return 0;  // a size too small for a header (or to align), or both alignments: refused
    if (cut != 0) __builtin_trap();

    // Rebuild where the input is gone, and compare.
    std::string expected;
    if (!read_file("IN.BIN", expected) || !move_file("IN.BIN", "ORIGINAL")) __builtin_trap();
    char joiner[] = "plivanto";
    char first[] = "IN.001";
    char* rebuild[] = {joiner, first, nullptr};
    char* decode[] = {joiner, option, first, nullptr};
    if ((uuencode ? plivanto_main(3, decode) : plivanto_main(2, rebuild)) != 0) __builtin_trap();
    std::string rebuilt;
    if (!read_file("IN.BIN", rebuilt) || rebuilt != expected) __builtin_trap();
    if (memory_files::open_handles() != 0) __builtin_trap();
    return 0;
}
