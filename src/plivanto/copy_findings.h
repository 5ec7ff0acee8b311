// What a rebuild's copy has found beyond the bytes it copied: the chain
// that judges each section, the names sections were read under, those that
// failed, the first one to rebuild, and the recovery sections beside the
// set. The copy loop fills it in; the repair reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plivanto/recovery_set.h"
#include "plivanto/section_search.h"
#include "plivanto/section_chain.h"

struct CopyFindings {
    CopyFindings(const SetHeader& set, std::string base);

    SectionChain chain;
    // The files that serve a section not found under its name.
    SectionSearch search;
    // The sections that failed, as read, and their numbers.
    std::vector<std::string> damaged;
    std::vector<int32_t> damaged_numbers;
    // Sections 1 to `read_through` were read, each under its built name
    // unless `read_as` holds the name typed for it: a name per section would
    // cost more memory than the rest of a run of many small sections.
    int32_t read_through = 0;
    std::map<int32_t, std::string> read_as;
    std::string first_read;  // the name section 1 was read under
    bool first_section_read = false;  // the file named first was one of the sections read
    // With -c: where it can be judged (check values), a section goes out
    // only once the chain has judged it, and only while every one before it
    // held.
    bool streaming = false;
    int32_t lost = 0;  // the first section to rebuild, once known
    // The sections the recovery sections rebuild with nobody asked, sorted.
    std::vector<int32_t> unasked;

    // The recovery sections beside the set, looked for once there is a need.
    const RecoverySet& recovery();

private:
    std::string set_name_;
    std::string base_;
    bool recovery_looked_for_ = false;
    RecoverySet recovery_set_;
};

// The name section `number` is looked for under, built from `base`; a name
// too long fails the run.
std::string built_section_name(const char* base, int32_t number);

// The name section `number`, already read, was read under: typed, or built
// from `base`.
std::string name_read_for(const CopyFindings& findings, const char* base, int32_t number);

// Whether the recovery sections rebuild every section from `from` to `last`
// that is neither under its name built from `base` nor found by its header,
// together with those found damaged so far: then nobody is asked for any of
// them, and `unasked` holds them.
bool recovery_rebuilds_the_rest(CopyFindings& findings, const char* base, int32_t from, int32_t last);

// Whether section `number`, not found, is one the recovery sections rebuild
// with nobody asked; the report says so (naming it `name`) where the prompt
// would be.
bool rebuilt_unasked(const CopyFindings& findings, int32_t number, const char* name);
