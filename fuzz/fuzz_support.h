// What every fuzz target needs: a private scratch directory as the current
// directory, a silent console, and files written from the input: into the
// directory in memory while one is installed (memory_files.h), onto the
// disk otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Moves into a fresh scratch directory; standard output goes to /dev/null
// and standard input reads as empty (a prompt meets its end at once).
void enter_scratch_directory();

// Removes everything in the current directory on disk.
void clear_directory();

void write_file(const char* name, const uint8_t* data, size_t size);
// The same, but on disk runs of 4096 zero bytes or more become holes, so
// that sparse sections are fuzzed too (files in memory have none).
void write_sparse_file(const char* name, const uint8_t* data, size_t size);
// What `name` holds; false when it cannot be read.
bool read_file(const char* name, std::string& bytes);
bool move_file(const char* from, const char* to);
// The next reads of standard input give these bytes, then its end.
void set_standard_input(const uint8_t* data, size_t size);

// A file descriptor reading `size` bytes of `data` from the start.
int memory_file(const uint8_t* data, size_t size);
