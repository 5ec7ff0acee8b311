// Names as the file system sees them: a path's directory and entry, and
// the numbered files a directory lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/file_id.h"

// The directory part of `path` as the file system sees it, "." when there
// is none. Only the platform's own separator counts here: on Linux '\' and
// ':' are ordinary characters of a file name.
std::string native_directory_of(const char* path);
// The part of `path` after that directory.
const char* native_entry_name_of(const char* path);

// Calls `take` with the name of every entry `directory` lists; false when
// it cannot be listed whole.
bool for_each_name_in(const char* directory, const std::function<void(const char*)>& take);

// Adds the identities of every file in `directory` named `stem`, a '.' and
// one or more digits (the sections of a split that lie there) to `ids`.
// False when the directory cannot be listed.
bool numbered_files_in(const char* directory, const char* stem, std::vector<FileId>& ids);

// The numbers, sorted, of the names in `directory` made of `stem`, a '.'
// and digits: the sections that may lie there. False when it cannot be
// listed.
bool section_numbers_in(const char* directory, const char* stem, std::vector<int32_t>& numbers);

// The numbers of the set's sections that the directory holds.
struct PresentSections {
    bool listed = false;  // false: the directory could not be listed
    std::vector<int32_t> numbers;  // sorted, when listed
    // The last number of the gap that starts at the absent number `from`,
    // up to `last`: the number before the next one held, or `last`.
    int64_t end_of_gap(int64_t from, int64_t last) const;
};
PresentSections present_sections(const std::string& base);

// Calls `visit` with each number from 1 to `last` that the directory holds,
// or, when it cannot be listed, with 1, 2, ... until `visit` returns false.
void for_present_sections(const PresentSections& present, int32_t last, const std::function<bool(int32_t)>& visit);
