// Sections found by what their header says, not by their name: a download
// renamed to "A (1).003" or "attachment-3.bin" still serves section 3.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "plivanto/section_chain.h"

// The folders and files --search names, in the order given; the set's own
// folder is searched in any case.
struct SearchSettings {
    std::vector<std::string> paths;
};
extern SearchSettings search_settings;

// The files whose header places them in one set: the set's folder and the
// --search paths, each folder listed once and each file looked at once,
// only its first block read, and only regular files opened (no link
// followed). Built when first asked, for a set with check values only: a
// header without them proves nothing.
class SectionSearch {
public:
    // `base` is the set's base name, its folder included.
    SectionSearch(std::string base, const SetHeader& set);

    // The name to read section `number` under, found by its header, or ""
    // when none found serves it. Only one whose payload holds is taken: as
    // `chain` expects at that number, or, without a chain, its own check
    // value alone. Two that hold and differ end the run, named both.
    std::string find(int32_t number, const SectionChain* chain);

    // The candidates for `number` the search found, in the order found.
    const std::vector<std::string>& candidates(int32_t number);

private:
    void build();
    void look_at(const std::string& path);
    void list_folder(const std::string& folder);

    std::string base_;
    std::string name_;
    int32_t last_ = 0;
    bool searchable_ = false;
    bool built_ = false;
    bool remember_ = false;  // keep every file's identity in seen_
    std::vector<std::string> folders_;  // identities, or names where there is none
    std::set<std::pair<uint64_t, uint64_t>> seen_;  // devices and inodes
    std::map<int32_t, std::vector<std::string>> found_;
};
