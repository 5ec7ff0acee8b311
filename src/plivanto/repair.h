// Rebuilding a file from a set with lost or damaged sections, through the
// recovery sections beside it: every slice whose check value holds is
// copied, every other one computed from the other shards of its row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plivanto/recovery_set.h"

struct RepairedSection {
    int32_t number = 0;
    std::string name;  // as read, or built when it was not found
    bool missing = false;
};

struct RepairResult {
    bool whole = false;  // the file is the original
    std::vector<RepairedSection> repaired;
    std::vector<std::string> unrepaired;  // names of the sections that stay lost or damaged
    int lost = 0;         // in the worst group: data sections with a bad slice
    int recoverable = 0;  // and its recovery sections that hold
};

// How the repair finds each data section: `name_of(number)` gives the name
// to read it under (built or typed; it may ask at the console), or "" for a
// section that is lost; `built_name(number)` names a lost one in the
// report; `shown(number, name)` is called as each is read, for its
// "Processing" line.
struct RepairSources {
    std::function<std::string(int32_t number)> name_of;
    std::function<std::string(int32_t number)> built_name;
    std::function<void(int32_t number, const std::string& name)> shown;
};

// Writes the whole file into `out` (from offset 0, its size set), given the
// set's name as its headers carry it. When some row has more bad slices
// than good recovery slices, `whole` is false and what was written is not
// the file.
RepairResult repair_into(int out, const RecoverySet& set, const std::string& set_name, const RepairSources& sources);

// Whether the data sections whose numbers are `bad` could be rebuilt, each
// as a whole, from the recovery sections that hold.
bool could_rebuild(const RecoverySet& set, const std::vector<int32_t>& bad);
