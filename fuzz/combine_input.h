// The combine targets' one run, on disk or in memory alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Combines one to three arbitrary section files, plainly or with "-u".
// The input is the sections' bytes separated by "\n--8<--\n", then what is
// typed at the prompts; a leading 'u' asks for "-u". Long runs of zeros in a
// section become holes where files can have them. Traps on a status no
// failure has.
void combine_input(const uint8_t* data, size_t size);
