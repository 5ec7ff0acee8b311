// Entry, dispatch, help texts and the combining state shared by the run.
#pragma once

#include <cstdint>
#include <vector>

#include "files.h"

// Room for a 255-character name or header text and its terminator.
inline constexpr int name_buffer_size = 256;

// The state of one run. Everything starts at zero; header fields that are
// absent leave the values the previous section set.
struct CombineState {
    char infilename[name_buffer_size];    // first section's name, then its base name;
                                          // with -u, the rebuilt file to decode
    char outfilename[name_buffer_size];   // the file being rebuilt
    char tempfilename[name_buffer_size];  // section being opened: built or typed
    char first_line[name_buffer_size];    // header text of the section being read
    char extension[80];                   // ".001", ".002", ...
    int32_t section_num;                  // number of the last section
    int32_t i;                            // number of the current section
    int32_t filepos;                      // payload offset of the current section
    int16_t uudecode;                     // 1 when "-u" was given
    // Every file read as a section in this run, so that no output is ever
    // created over one of them.
    std::vector<FileId> inputs;
};

extern CombineState state;

// Runs the program as `main` would and returns the exit status; a failure
// anywhere below is reported here.
int plivanto_main(int argc, char** argv);

// The usage line.
void help();
// The help text.
void extra();

inline constexpr const char* rule =
    "=================================================================";
