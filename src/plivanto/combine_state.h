// The state of one plivanto run, shared by the entry, the combiner and the
// decoder. Everything starts at zero; header fields that are absent leave
// the values the previous section set.
#pragma once

#include <cstdint>

#include "shared/file_ops.h"
#include "shared/section.h"

struct CombineState {
    char infilename[name_buffer_size];    // first section's name, then its base name;
                                          // with -u, the rebuilt file to decode
    char outfilename[name_buffer_size];   // the file being rebuilt
    char tempfilename[name_buffer_size];  // section being opened: built or typed
    char first_line[name_buffer_size];    // header text of the section being read
    char extension[extension_buffer_size];  // ".001", ".002", ...
    int32_t section_num;                  // number of the last section
    int32_t i;                            // number of the current section
    int32_t filepos;                      // payload offset of the current section
    int16_t uudecode;                     // 1 when "-u" was given
    bool to_stdout;                       // -c: the file goes to standard output
    int data_out;                         // with -c, the descriptor it goes to
    bool quiet;                           // -q: only what goes wrong is told
    // With -u, the rebuilt file as written, still open and held, so that
    // the decoder reads what the rebuild verified.
    FileHandle rebuilt;
};

extern CombineState state;

// Back to zero, for a new run in the same process.
void reset_state();

// Takes the name of the first section (or, to decode alone, of the
// uuencoded file); false when it does not fit.
bool set_infilename(const char* name);
