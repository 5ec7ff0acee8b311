// What every fuzz target needs: a private scratch directory as the current
// directory, a silent console, and files written from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Moves into a fresh scratch directory; standard output goes to /dev/null
// and standard input reads as empty (a prompt meets its end at once).
void enter_scratch_directory();

// Removes everything in the current directory.
void clear_directory();

void write_file(const char* name, const uint8_t* data, size_t size);
// The same, but runs of 4096 zero bytes or more become holes, so that
// sparse sections are fuzzed too.
void write_sparse_file(const char* name, const uint8_t* data, size_t size);
// The next reads of standard input give these bytes, then its end.
void set_standard_input(const uint8_t* data, size_t size);

// A file descriptor reading `size` bytes of `data` from the start.
int memory_file(const uint8_t* data, size_t size);
