/*
 * Splits one fuzz input into section files, queues what is left as typed answers and runs
 * plivanto_main on the first file in this process. Files and standard input must be in place
 * before the call, and a status outside the accepted set traps.
 */
#include "combine_input.h"

#include <string_view>

#include "fuzz_support.h"
#include "plivanto/plivanto.h"

void combine_input(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool uudecode = !input.empty() && input.front() == 'u';
    if (uudecode) input.remove_prefix(1);

    constexpr std::string_view separator = "\n--8<--\n";
    const char* names[] = {"A.001", "A.002", "A.003"};
    for (const char* name : names) {
        const size_t cut = input.find(separator);
        // Without a separator cut is npos and substr takes the whole rest, so the last section
        // needs no end mark.
        const std::string_view part = input.substr(0, cut);
        write_sparse_file(name, reinterpret_cast<const uint8_t*>(part.data()), part.size());
        if (cut == std::string_view::npos) {
            // The later names are not written: an input with no separator makes A.001 alone.
            input = {};
            break;
        }
        input.remove_prefix(cut + separator.size());
    }
    // What follows the third section is typed at the prompts.
    set_standard_input(reinterpret_cast<const uint8_t*>(input.data()), input.size());

    char program[] = "plivanto";
    char option[] = "-u";
    char first[] = "A.001";
    char* plain[] = {program, first, nullptr};
    char* decoding[] = {program, option, first, nullptr};
    const int status = uudecode ? plivanto_main(3, decoding) : plivanto_main(2, plain);
    if (status != 0 && status != 1 && status != 3 && status != 5 && status != 10) __builtin_trap();
}
