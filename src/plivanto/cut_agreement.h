// Whether the recovery sections beside a set belong to the very cut of its
// data sections. The data sections' own check values are the authority. A
// run of sound sections (header and payload hold) whose running values
// follow on from each other is of one cut; a run that a neighbour's header
// contradicts is disputed (sections of another cut swapped in). A recovery
// cut is used only where every manifest it carries agrees with every
// undisputed sound section, where more sound sections bear it out than it
// overrules, where a section nothing beside it tells of is overruled only
// when a later header of the cut shows it is not the cut's, and where its
// shard check values, joined, give every trusted running value of the data
// headers and the file's. Recovery sections of a cut that disagrees are of
// another cut; where two cuts both agree yet describe the file otherwise,
// nothing decides between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plivanto/recovery_set.h"
#include "shared/section.h"

// What a data section showed of itself, read whole.
struct DataObservation {
    bool found = false;           // a regular file was read for it
    bool places = false;          // its header holds, and names this set and this number
    bool header_checked = false;  // and carries a check value of its own
    CheckValues check;
    int64_t offset = 0;             // where its payload starts
    uint64_t length = 0;            // of its payload
    uint32_t crc = 0;               // of its payload
    bool slices_seen = false;       // a reader that only checks the whole leaves them out
    std::vector<uint32_t> slices;   // of each slice of its payload
    bool sound() const { return places && crc == check.own; }
    // Its header's running value tells the truth of the file up to it.
    bool running_holds() const { return places && (header_checked || sound()); }
};

// How one data section stands with the cut chosen.
enum class DataStanding {
    sound,    // of the cut, as it is
    lost,     // not found, or not a section of this set here
    damaged,  // its payload fails its check value
    foreign,  // whole, but of another cut
};

struct CutChoice {
    bool chosen = false;
    // The cut that agrees, each group's manifest and files the ones that
    // agree; a group none of whose manifests agrees is not known.
    RecoveryCut cut;
    std::vector<DataStanding> standing;  // by number - 1
    std::vector<bool> trusted_running;   // by number - 1: its header's running value is the cut's
    std::vector<std::string> foreign;    // recovery sections of another cut
    std::vector<std::string> undecided;  // recovery sections of cuts that agree, yet differ
};

// `observed[n - 1]` is data section n's, for every n up to the set's last.
CutChoice choose_cut(const RecoverySet& set, const std::vector<DataObservation>& observed);

// The running values of the data headers that are to be trusted, and the
// file check value, against the sections as rebuilt: `crcs[n - 1]` and
// `lengths[n - 1]` are section n's. 0 when all agree, else the first section
// whose value does not (the last section's number + 1 for the file's).
int32_t first_disagreement(const RecoveryCut& cut, const std::vector<DataObservation>& observed,
                           const std::vector<bool>& trusted, const std::vector<uint32_t>& crcs,
                           const std::vector<uint64_t>& lengths);
