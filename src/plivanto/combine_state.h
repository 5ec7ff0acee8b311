// The state of one plivanto run, shared by the entry, the combiner and the
// decoder. Everything starts at zero; header fields that are absent leave
// the values the previous section set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/files.h"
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
    // Every file read as a section in this run, so that no output is ever
    // created over one of them; the numbered siblings of the first section
    // join them once an output name turns out to exist.
    std::vector<FileId> inputs;
    char section_base[name_buffer_size];  // the sections' base name
    bool siblings_listed;
    // What sections that carry check values are held against: the first
    // section's field 2 and field 4, and the running check value of the
    // section before, while every section so far checked out.
    char first_name[name_buffer_size];
    int32_t first_last;
    bool first_checked;  // the first section carries check values
    // Once one section carries check values, every one must: the sections
    // read before it without them, by number, and the names typed for them.
    bool set_checked;
    std::string first_read;  // the name section 1 was read under
    std::vector<int32_t> unchecked;
    std::map<int32_t, std::string> typed_names;
    bool chain_known;
    uint32_t running;
    // Names, as read under, of the sections that failed their checks.
    std::vector<std::string> damaged;
};

extern CombineState state;

// Back to zero, for a new run in the same process.
void reset_state();

// Takes the name of the first section (or, to decode alone, of the
// uuencoded file); false when it does not fit.
bool set_infilename(const char* name);
