#include "plivanto/cut_agreement.h"

#include <algorithm>

#include "shared/checksum.h"

namespace {

using Observations = std::vector<DataObservation>;

enum class Link { unknown, holds, fails };

// Whether sound section `index`'s running value follows on from the one
// before it: section 1's from nothing, any other's from a header before it
// that holds.
Link link_of(const Observations& observed, size_t index)
{
    const DataObservation& section = observed[index];
    if (!section.sound()) return Link::unknown;
    uint32_t before = 0;
    if (index > 0) {
        if (!observed[index - 1].running_holds()) return Link::unknown;
        before = observed[index - 1].check.running;
    }
    return crc32_join(before, section.crc, section.length) == section.check.running ? Link::holds : Link::fails;
}

// How far a sound section's own running value vouches for it.
enum class Standing { none, authority, unconfirmed, disputed };

// Sound sections whose running values follow on from each other are of one
// cut: a run of them is disputed as a whole where the section before it or
// after it contradicts it (a section, or several, of another cut swapped
// in). In a run no one disputes, a section whose running value follows on
// from the one before it is the authority over the cut; the first of a run
// that nothing before it tells of is unconfirmed.
std::vector<Standing> standings_of(const Observations& observed)
{
    const size_t count = observed.size();
    std::vector<Link> links(count);
    for (size_t k = 0; k < count; ++k) links[k] = link_of(observed, k);
    std::vector<Standing> standings(count, Standing::none);
    for (size_t first = 0; first < count;) {
        if (!observed[first].sound()) {
            ++first;
            continue;
        }
        size_t last = first;
        while (last + 1 < count && observed[last + 1].sound() && links[last + 1] == Link::holds) ++last;
        const bool disputed = links[first] == Link::fails || (last + 1 < count && links[last + 1] == Link::fails);
        for (size_t k = first; k <= last; ++k) {
            if (disputed) {
                standings[k] = Standing::disputed;
            } else {
                standings[k] = links[k] == Link::holds ? Standing::authority : Standing::unconfirmed;
            }
        }
        first = last + 1;
    }
    return standings;
}

std::vector<bool> undisputed_sections(const std::vector<Standing>& standings)
{
    std::vector<bool> undisputed(standings.size());
    for (size_t k = 0; k < standings.size(); ++k) undisputed[k] = standings[k] == Standing::authority;
    return undisputed;
}

bool record_matches(const ShardRecord& record, const DataObservation& section)
{
    return record.length == section.length && record.crc == section.crc &&
           (!section.slices_seen || record.slices == section.slices);
}

bool same_data(const Manifest& a, const Manifest& b)
{
    return a.data == b.data && a.file_length == b.file_length && a.file_crc == b.file_crc;
}

// The record of data section `number` in `cut`, or nullptr when its group
// is not known.
const ShardRecord* record_of(const RecoveryCut& cut, int32_t number)
{
    const int32_t group = cut.plan.group_of_data(number);
    const RecoveryGroup& recovery = cut.groups[static_cast<size_t>(group)];
    if (!recovery.known) return nullptr;
    const auto index = static_cast<size_t>(number - cut.plan.first_data_of(group));
    return index < recovery.manifest.data.size() ? &recovery.manifest.data[index] : nullptr;
}

DataStanding standing_in(const RecoveryCut* cut, const Observations& observed, const std::vector<bool>& undisputed,
                         size_t index)
{
    const DataObservation& section = observed[index];
    if (!section.found) return DataStanding::lost;
    if (!section.places) return DataStanding::damaged;
    if (!section.sound()) return DataStanding::damaged;
    if (undisputed[index] || cut == nullptr) return DataStanding::sound;
    const ShardRecord* record = record_of(*cut, static_cast<int32_t>(index + 1));
    return record != nullptr && record_matches(*record, section) ? DataStanding::sound : DataStanding::foreign;
}

enum class Verdict { agrees, disagrees, undecided };

struct Resolved {
    Verdict verdict = Verdict::disagrees;
    RecoveryCut cut;
    std::vector<std::string> outvoted;  // its recovery sections whose manifests disagree
};

bool manifest_agrees(const Manifest& manifest, const RecoveryPlan& plan, const Observations& observed,
                     const std::vector<bool>& undisputed)
{
    const int32_t first = plan.first_data_of(manifest.group);
    if (manifest.data.size() != static_cast<size_t>(plan.data_count_of(manifest.group))) return false;
    for (size_t k = 0; k < manifest.data.size(); ++k) {
        const auto index = static_cast<size_t>(first - 1) + k;
        const DataObservation& section = observed[index];
        if (undisputed[index] && !record_matches(manifest.data[k], section)) return false;
        // A damaged payload under a header that checks itself: the header
        // still tells what the payload was.
        if (section.places && section.header_checked && !section.sound() && manifest.data[k].crc != section.check.own) {
            return false;
        }
    }
    return true;
}

// The sections whose headers' running values tell the truth of the cut:
// headers that hold, of sections that are the cut's, whose running values
// no neighbour disputes (a payload may be the cut's under the header of
// another cut, the same bytes cut again).
std::vector<bool> running_values_to_trust(const RecoveryCut* cut, const Observations& observed,
                                          const std::vector<Standing>& standings, const std::vector<bool>& undisputed)
{
    std::vector<bool> trusted(observed.size());
    for (size_t k = 0; k < observed.size(); ++k) {
        trusted[k] = observed[k].running_holds() && standings[k] != Standing::disputed &&
                     standing_in(cut, observed, undisputed, k) != DataStanding::foreign;
    }
    return trusted;
}

// The shard check values of `cut`, joined, against every running value a
// data header of the cut carries, and, where every group is known, against
// the file's length and check value.
bool chain_agrees(const RecoveryCut& cut, const Observations& observed, const std::vector<bool>& trusted)
{
    uint32_t running = 0;
    uint64_t total = 0;
    for (size_t k = 0; k < observed.size(); ++k) {
        const ShardRecord* record = record_of(cut, static_cast<int32_t>(k + 1));
        if (record == nullptr) return true;  // nothing known past here to join
        running = crc32_join(running, record->crc, record->length);
        total += record->length;
        if (trusted[k] && observed[k].check.running != running) return false;
    }
    return total == cut.file_length && running == cut.file_crc;
}

Resolved resolve(const RecoveryCut& cut, const Observations& observed, const std::vector<Standing>& standings,
                 const std::vector<bool>& undisputed)
{
    Resolved resolved;
    if (cut.plan.data_sections != static_cast<int32_t>(observed.size())) return resolved;
    resolved.cut = cut;
    bool undecided = false;
    for (RecoveryGroup& group : resolved.cut.groups) {
        std::vector<const ManifestCandidate*> agreeing;
        for (const ManifestCandidate& candidate : group.candidates) {
            if (manifest_agrees(candidate.manifest, cut.plan, observed, undisputed)) agreeing.push_back(&candidate);
        }
        if (!group.candidates.empty() && agreeing.empty()) return resolved;
        for (const ManifestCandidate& candidate : group.candidates) {
            if (std::find(agreeing.begin(), agreeing.end(), &candidate) != agreeing.end()) continue;
            for (const RecoveryFile& file : candidate.files) {
                if (file.usable) resolved.outvoted.push_back(file.name);
            }
        }
        for (const ManifestCandidate* other : agreeing) {
            undecided = undecided || !same_data(other->manifest, agreeing.front()->manifest);
        }
        group.known = !agreeing.empty();
        if (group.known) {
            group.manifest = agreeing.front()->manifest;
            group.files = agreeing.front()->files;
        }
    }
    if (undecided) {
        resolved.verdict = Verdict::undecided;
        return resolved;
    }
    // A cut must bear out more sound sections than it overrules; and one
    // that nothing beside it tells of, it overrules only where a later
    // header of the cut shows it is not the cut's (without one, the last
    // section of a new cut could be taken for a stranger).
    long borne_out = 0;
    long overruled = 0;
    for (size_t k = 0; k < observed.size(); ++k) {
        if (!observed[k].sound() || record_of(resolved.cut, static_cast<int32_t>(k + 1)) == nullptr) continue;
        if (standing_in(&resolved.cut, observed, undisputed, k) != DataStanding::foreign) {
            ++borne_out;
            continue;
        }
        ++overruled;
        bool shown = false;
        for (size_t j = k + 1; j < observed.size() && !shown; ++j) {
            shown = observed[j].running_holds() &&
                    standing_in(&resolved.cut, observed, undisputed, j) != DataStanding::foreign;
        }
        if (standings[k] == Standing::unconfirmed && !shown) return resolved;
    }
    if (overruled > 0 && borne_out <= overruled) return resolved;
    const std::vector<bool> trusted = running_values_to_trust(&resolved.cut, observed, standings, undisputed);
    resolved.verdict = chain_agrees(resolved.cut, observed, trusted) ? Verdict::agrees : Verdict::disagrees;
    return resolved;
}

// Two cuts that agree describe the same file where either knows a section.
bool describe_the_same(const RecoveryCut& a, const RecoveryCut& b, size_t sections)
{
    if (a.file_length != b.file_length || a.file_crc != b.file_crc) return false;
    for (size_t k = 0; k < sections; ++k) {
        const ShardRecord* x = record_of(a, static_cast<int32_t>(k + 1));
        const ShardRecord* y = record_of(b, static_cast<int32_t>(k + 1));
        if (x != nullptr && y != nullptr && !(*x == *y)) return false;
    }
    return true;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& names)
{
    to.insert(to.end(), names.begin(), names.end());
}

}  // namespace

CutChoice choose_cut(const RecoverySet& set, const Observations& observed)
{
    CutChoice choice;
    const std::vector<Standing> standings = standings_of(observed);
    const std::vector<bool> undisputed = undisputed_sections(standings);
    std::vector<Resolved> agreeing;
    for (const RecoveryCut& cut : set.cuts) {
        Resolved resolved = observed.empty() ? Resolved{} : resolve(cut, observed, standings, undisputed);
        switch (resolved.verdict) {
        case Verdict::agrees: agreeing.push_back(std::move(resolved)); break;
        case Verdict::disagrees: append(choice.foreign, cut.file_names()); break;
        case Verdict::undecided: append(choice.undecided, cut.file_names()); break;
        }
    }
    for (const Resolved& other : agreeing) {
        if (!describe_the_same(other.cut, agreeing.front().cut, observed.size())) {
            choice.undecided.clear();
            for (const Resolved& each : agreeing) append(choice.undecided, each.cut.file_names());
            break;
        }
    }
    choice.chosen = !agreeing.empty() && choice.undecided.empty();
    if (choice.chosen) {
        choice.cut = agreeing.front().cut;
        append(choice.foreign, agreeing.front().outvoted);
    }
    const RecoveryCut* chosen = choice.chosen ? &choice.cut : nullptr;
    for (size_t k = 0; k < observed.size(); ++k) choice.standing.push_back(standing_in(chosen, observed, undisputed, k));
    choice.trusted_running = running_values_to_trust(chosen, observed, standings, undisputed);
    std::sort(choice.foreign.begin(), choice.foreign.end());
    std::sort(choice.undecided.begin(), choice.undecided.end());
    return choice;
}

int32_t first_disagreement(const RecoveryCut& cut, const Observations& observed, const std::vector<bool>& trusted,
                           const std::vector<uint32_t>& crcs, const std::vector<uint64_t>& lengths)
{
    uint32_t running = 0;
    uint64_t total = 0;
    for (size_t k = 0; k < observed.size(); ++k) {
        running = crc32_join(running, crcs[k], lengths[k]);
        total += lengths[k];
        if (trusted[k] && observed[k].check.running != running) return static_cast<int32_t>(k + 1);
    }
    if (total != cut.file_length || running != cut.file_crc) return static_cast<int32_t>(observed.size() + 1);
    return 0;
}
