// Rebuilding a file from a set with lost or damaged sections, through the
// recovery sections beside it. Every data section is read whole first: one
// whose header holds and whose payload matches its own check value is the
// authority, never repaired, and the recovery sections are used only where
// they are of the same cut (cut_agreement.h). Then every slice whose check
// value holds is copied, every other one computed from the other shards
// of its row, and the result is verified against every running value of
// the data headers and the file's check value before it counts as whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plivanto/recovery_set.h"

struct RepairedSection {
    int32_t number = 0;
    std::string name;  // as read, or built when it was not found or is no section of this set
    const char* why = "";  // "missing", "damaged" or "from another cut"
};

struct RepairResult {
    bool whole = false;  // the file is the original
    std::vector<RepairedSection> repaired;
    std::vector<std::string> unrepaired;  // names of the sections that stay lost or damaged
    int lost = 0;         // in the worst group: data sections with a bad slice
    int recoverable = 0;  // and its recovery sections that hold
    std::vector<std::string> foreign;    // recovery sections of another cut, never used
    std::vector<std::string> undecided;  // recovery sections that each agree with the set, yet differ
    std::string mismatch;  // a section whose running value the rebuilt file does not give
    uint32_t file_crc = 0;  // of the file, when it is whole
};

// How the repair moves the bytes. By default a section larger than a block
// is copied in the kernel, its slices' check values read beside the copy
// on threads, and the rows to compute are shared among threads; `plain`
// reads and writes every byte through one block on the calling thread (the
// tests rebuild both ways). `row_threads` caps the threads that compute
// rows (0: as many as help).
struct RepairSettings {
    bool plain = false;
    unsigned row_threads = 0;
};
extern RepairSettings repair_settings;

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
// set's name and last section as its headers carry them; with `out` below 0
// only works out whether it could. When it cannot be rebuilt exactly,
// `whole` is false and what was written is not the file.
RepairResult repair_into(int out, const RecoverySet& set, const std::string& set_name, int32_t last,
                         const RepairSources& sources);

// Whether the data sections whose numbers are `bad` could be rebuilt, each
// as a whole, from the recovery sections that hold, as far as they tell.
bool could_rebuild(const RecoverySet& set, const std::vector<int32_t>& bad);
