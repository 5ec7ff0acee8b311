// What the repair targets share: a file cut by krovet in the directory in
// memory, its files kept in name order, and the one case of damage after
// which a run's file cannot be judged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SetFile {
    std::string name;
    std::string bytes;
};

// `length` pseudo-random bytes, the same for the same seed.
std::string pseudo_random_bytes(size_t length, unsigned seed);

// Cuts `original` as `name` with krovet's `options` (those before the
// file) into sections of `size`; the set's files in name order, data
// sections first. Aborts unless the cut succeeds.
std::vector<SetFile> cut_in_memory(const std::string& name, const std::string& original,
                                   const std::vector<std::string>& options, const std::string& size);

// Damage can make every header of a set another splitter's (a line end or
// a NUL early in each, a changed first field) and every recovery header
// unreadable: then the set is read field by field as another splitter's,
// and nothing tells its file from that set's. Only such a run is held to
// no more than its status and descriptors.
bool reads_as_another_splitters(const std::vector<SetFile>& files);
