// What a set's headers say, for the rebuild and for --check alike: the
// first header (outvoted by the other sections' headers where it is
// damaged), and each section's header with its check values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "shared/file_id.h"
#include "shared/section.h"

// What the first section's header says the set is.
struct SetHeader {
    std::string name;      // field 2, as the header phase reads it
    bool has_last = false;  // field 4 is there
    int32_t last = 0;       // field 4, or 0
    bool checked = false;   // the first line carries check values
    FileId identity;        // of the first section's file
    // The first section's header was damaged or had lost its check values:
    // name and count come from another section's header.
    bool outvoted = false;
    // The first header is another splitter's and was taken as it stands,
    // the other sections not looked at: whether it holds is for the copy,
    // which reads every header, to tell (plain_first_header_stands).
    bool provisional = false;
};

// Header phase: reads the first line of `first_section` into `line` and
// splits it there; where that header is damaged, or has lost the check
// values the set's other sections carry, the line of one that holds takes
// its place. Fails the run when the section cannot be read, its line is too
// long, it is not a section, or its header is damaged and none holds.
SetHeader read_set_header(const char* first_section, char (&line)[name_buffer_size]);
// The same, but a first header of another splitter's form is taken as it
// stands, `provisional`, with no look at the other sections.
SetHeader read_set_header_as_it_stands(const char* first_section, char (&line)[name_buffer_size]);
// Whether a provisional first header holds once the copy has read every
// header up to `last` and found them all of another splitter's form: no
// section after `last` is krovet's, and no recovery section lies beside the
// set, its header holding. Where the copy read other headers (`last` of 2
// or more), the sections up to the first number not there and the first
// three recovery sections are looked at; otherwise every one the directory
// holds.
bool plain_first_header_stands(const std::string& base, int32_t last, const FileId& first);

// A set named by one of its recovery sections, its first data section not
// beside it: its name as the recovery sections' headers carry it, its last
// section as their manifests count it, `base` the sections' base name.
// Fails the run as the rebuild does where none holds.
SetHeader read_set_header_from_recovery(const char* named, std::string& base);

// A name the rebuild never creates: it holds a control byte, or its last
// component names no file.
bool is_refused_output_name(const char* name);

// A section's header as the copy phase reads it, split in place in `token`.
struct SectionHeader {
    TokenResult token = TokenResult::none;
    HeaderForm form = HeaderForm::plain;
    HeaderFields fields;
    bool checked = false;  // field 5 carries check values
    CheckValues check;
};
// Reads the header token at the start of `fd` into `token` (room for 256)
// through `block`, leaving `token` as it was when there is none; with
// `already_read`, the first read of `fd` was made and is in `block`.
SectionHeader read_section_header(int fd, char* token, std::span<unsigned char> block, BlockWindow* window = nullptr,
                                  std::optional<size_t> already_read = std::nullopt);
// True when `header` holds, carries check values, and places its section
// in the set of `name` and `last` at `number`.
bool placed_at(const SectionHeader& header, const std::string& name, int32_t last, int32_t number);

// True when read_section_header, its first read having brought `bytes`,
// the whole file, reads nothing more of it: the token ends in them (or is
// too long), and the header line shows in them.
bool header_read_in(std::span<const unsigned char> bytes);

// A set's header says nothing to trust when it carries check values yet
// counts no sections: every set with check values holds at least one.
bool counts_no_sections_though_checked(const SetHeader& set);

// The failure of a file that is no section: its header is not one.
[[noreturn]] void fail_not_a_section();
