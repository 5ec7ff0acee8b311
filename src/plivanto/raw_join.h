// --raw: numbered pieces without headers (NAME.001, NAME.002, ... as split,
// 7-Zip and other joiners' raw volumes come) joined byte for byte into NAME
// in the current directory, from the piece named on up to the first number
// missing.
#pragma once

#include <cstdint>
#include <string>

// A piece's name taken apart: everything before its last '.', directory
// included, and the number after it, whose count of digits the names of
// the next pieces keep.
struct PieceName {
    std::string base;
    int32_t number = 0;
    int digits = 0;
};
// False when `name` does not end in a '.' and 1 to 10 digits, or when that
// number is past the last one counted (2147483647).
bool read_piece_name(const char* name, PieceName& piece);
// The name of piece `number` of the same set: its number zero-padded to the
// digits of the one named, and longer once it needs more (NAME.999,
// NAME.1000), as get_extension names sections.
std::string piece_file_name(const PieceName& piece, int32_t number);

// Joins the pieces from `first_piece` on into the file named by their base
// name; returns 0 when it is whole (every failure ends the run).
int do_raw_join(const char* first_piece);
