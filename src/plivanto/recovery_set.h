// The recovery sections that lie beside a set, as far as they can be
// trusted on their own: each is used only where its own check values hold.
// Whether they belong to the very cut whose data sections lie beside them
// is for the repair to decide (cut_agreement.h): every description they
// carry is kept for that, grouped by the cut it describes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/recovery_format.h"

struct RecoveryFile {
    int32_t number = 0;  // its <r>
    std::string name;
    int64_t offset = 0;  // where its shard begins
    bool usable = false;  // its header and manifest hold, and carry its group's manifest
};

// One manifest of a group, with the group's recovery sections that carry it
// (in order; unusable where a section carries another or none).
struct ManifestCandidate {
    Manifest manifest;
    std::vector<RecoveryFile> files;
};

struct RecoveryGroup {
    bool known = false;  // a manifest holds for it
    Manifest manifest;   // the one most of its sections carry
    std::vector<RecoveryFile> files;  // the group's recovery sections, in order
    // Every manifest its sections carry, `manifest` first.
    std::vector<ManifestCandidate> candidates;
};

// Recovery sections that describe one cut: the same plan, file length and
// file check value.
struct RecoveryCut {
    RecoveryPlan plan;
    uint64_t file_length = 0;
    uint32_t file_crc = 0;
    std::vector<RecoveryGroup> groups;
    // Where data section `number` (from 1) starts in the rebuilt file, and
    // its length: known when every group before it, and its own, is.
    bool place_of(int32_t number, uint64_t& start, uint64_t& length) const;
    // The names of every recovery section that describes this cut.
    std::vector<std::string> file_names() const;
};

// The cut most recovery sections describe, and beside it every cut any of
// them describes (that one first).
struct RecoverySet : RecoveryCut {
    bool found = false;  // some recovery section of this set holds
    std::vector<RecoveryCut> cuts;
};

// Looks for the recovery sections of the set whose data sections are
// `base` + ".001" ... and whose headers name `name`. Fails the run when one
// cannot be read, or cannot be opened for want of descriptors or memory.
RecoverySet find_recovery_sections(const std::string& base, const std::string& name);

// When `name` is a recovery section, its set's base name and header (the
// base is `name` without its ".Rnn").
bool read_as_recovery_section(const char* name, std::string& base, RecoveryHeader& header);
// True when `name` has a recovery section's extension; `base` is then the
// name without it.
bool has_recovery_extension(const char* name, std::string& base);
// When `name` has a recovery section's extension and the first data
// section of its set is a regular file beside it: that section's name, from
// which a run goes as if it had been named. "" otherwise.
std::string first_data_section_beside(const char* name);
// The names of `base`'s recovery sections in its directory (a '.R' and
// digits after its name), sorted.
std::vector<std::string> recovery_section_names(const std::string& base);

// The header of some recovery section of `base` that holds.
bool find_recovery_header(const std::string& base, RecoveryHeader& header);
