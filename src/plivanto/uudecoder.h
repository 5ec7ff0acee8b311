// The "-u" option's second half: decoding the rebuilt uuencoded file.
#pragma once

#include <cstddef>

// Decodes one body piece into `out` (room for 63 bytes). Characters the
// length asks for beyond the line's end read as blanks. Returns the number
// of bytes written, or -1 for a zero-length line (the end of the body).
int decode_line(const char* piece, size_t length, unsigned char* out);

// Decodes the file named by state.infilename into the file its begin line
// names.
void do_uudecode();
