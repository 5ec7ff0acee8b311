/*
 * Keeps what the copy learns about a set and decides whether missing sections need a prompt. The
 * recovery sections are looked up on first need; recovery_rebuilds_the_rest weighs them against
 * the gaps and stores the numbers that rebuilt_unasked later consults, so it has to succeed before
 * that can answer true.
 */
#include "plivanto/copy_findings.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "plivanto/repair.h"
#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/progress.h"
#include "shared/section.h"

// Members initialise in declaration order, so `search` reads `base` before the move into `base_`
// empties it.
CopyFindings::CopyFindings(const SetHeader& set, std::string base)
    : chain(set), search(base, set), set_name_(set.name), base_(std::move(base))
{
}

const RecoverySet& CopyFindings::recovery()
{
    // The flag, not the result, marks the search as done, so finding nothing is remembered too.
    if (!recovery_looked_for_) recovery_set_ = find_recovery_sections(base_, set_name_);
    recovery_looked_for_ = true;
    return recovery_set_;
}

std::string built_section_name(const char* base, int32_t number)
{
    // A name of exactly name_buffer_size characters fails as well: the closing null needs the last
    // place.
    std::string name = section_file_name(base, number);
    if (name.size() >= static_cast<size_t>(name_buffer_size)) {
        fail(1, "\nSection file name too long (over 255 characters). Program terminated.\n");
    }
    return name;
}

std::string name_read_for(const CopyFindings& findings, const char* base, int32_t number)
{
    const auto typed = findings.read_as.find(number);
    return typed != findings.read_as.end() ? typed->second : section_file_name(base, number);
}

bool recovery_rebuilds_the_rest(CopyFindings& findings, const char* base, int32_t from, int32_t last)
{
    const RecoverySet& recovery = findings.recovery();
    if (!recovery.found) return false;
    const PresentSections present = present_sections(base);
    if (!present.listed) return false;
    int32_t most = 0;  // no cut rebuilds a section past its own count
    for (const RecoveryCut& cut : recovery.cuts) most = std::max(most, cut.plan.data_sections);
    std::vector<int32_t> bad = findings.damaged_numbers;
    const size_t damaged = bad.size();
    auto held_at = std::lower_bound(present.numbers.begin(), present.numbers.end(), from);
    // The 64-bit counter can step past a `last` of INT32_MAX without overflowing.
    for (int64_t number = from; number <= last; ++number) {
        while (held_at != present.numbers.end() && *held_at < number) ++held_at;
        // Listed, and a file to read (a folder under its name is no section).
        if (held_at != present.numbers.end() && *held_at == number &&
            names_regular_file(section_file_name(base, static_cast<int32_t>(number)).c_str())) {
            continue;
        }
        if (!findings.search.candidates(static_cast<int32_t>(number)).empty()) continue;
        // Giving up here also keeps `bad` from growing with a huge `last`.
        if (number > most) return false;
        bad.push_back(static_cast<int32_t>(number));
    }
    if (!could_rebuild(recovery, bad)) return false;
    // With 2 damaged and 5 and 7 missing, `bad` is {2, 5, 7} and `unasked` gets {5, 7}: ascending,
    // as the binary search in rebuilt_unasked requires.
    findings.unasked.assign(bad.begin() + static_cast<std::ptrdiff_t>(damaged), bad.end());
    return true;
}

bool rebuilt_unasked(const CopyFindings& findings, int32_t number, const char* name)
{
    if (!std::binary_search(findings.unasked.begin(), findings.unasked.end(), number)) return false;
    print_beside_meter("\nSection not found, to be rebuilt from the recovery sections : %s\n", shown_name(name).c_str());
    return true;
}
