/*
 * Finds the recovery sections that lie beside a set and sorts them into a picture the repair can
 * work from. Directory entries become sorted paths, and each path whose header and manifest hold
 * becomes a candidate. Candidates are split first by the cut they describe, then within a cut by
 * group and by identical manifest, the larger class coming first each time. The cut with the most
 * files becomes the set's own, while the others stay listed beside it. Separate lookups read just
 * a header or take a name apart, without looking at a manifest.
 */
#include "plivanto/recovery_set.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/section.h"

namespace {

// A manifest larger than this is no manifest krovet writes (253 sections of
// 4 GiB in slices of 64 KiB hold about 16 MiB of slice check values).
constexpr uint64_t largest_manifest = uint64_t{32} << 20;
// Nor a plan larger than this: each section it counts is kept while the
// set is read, and a hostile manifest must not make that endless. A set of
// 2^20 data sections (1 GiB in sections of 1 KiB) or 2^16 recovery sections
// is more than any directory of sections holds in practice.
constexpr int32_t most_data_sections = int32_t{1} << 20;
constexpr int32_t most_recovery_sections = int32_t{1} << 16;

// One recovery section that passed every check in read_candidate. The later steps pass pointers to
// these around, so the vector holding them must not grow meanwhile.
struct Candidate {
    RecoveryFile file;
    Manifest manifest;
};

}  // namespace

std::vector<std::string> recovery_section_names(const std::string& base)
{
    const std::string directory = native_directory_of(base.c_str());
    const std::string stem = std::string(native_entry_name_of(base.c_str())) + ".R";
    std::vector<std::string> paths;
    (void)for_each_name_in(directory.c_str(), [&](const char* entry) {
        // The prefix test comes first because it proves the entry is long enough for the offset.
        // The stem ends in ".R", so going back two characters lands on the dot: with base NAME the
        // stem has 6 characters, and NAME.R01 is handed on from index 4 as ".R01".
        if (std::strncmp(entry, stem.c_str(), stem.size()) != 0 || recovery_number_of(entry + stem.size() - 2) == 0) return;
        paths.push_back(directory == "." ? std::string(entry) : directory + "/" + entry);
    });
    // The same order on every file system: the same choice among equals.
    std::sort(paths.begin(), paths.end());
    return paths;
}

namespace {

// Opens a recovery section; closed where it is no regular file.
FileHandle open_recovery_section(const char* path)
{
    FileInfo info;
    return open_regular_file(path, info);
}

// Reads one recovery section's header and manifest; false when either does
// not hold (a section that cannot be read at all fails the run).
bool read_candidate(const std::string& path, const std::string& name, Candidate& candidate)
{
    FileHandle file = open_recovery_section(path.c_str());
    if (!file.is_open()) return false;
    char start[recovery_header_read_size];
    const ssize_t n = read_at(file.fd(), start, sizeof start, 0);
    if (n < 0) fail_reading(path.c_str());
    RecoveryHeader header;
    // The manifest's length is bounded here, before a buffer of that length is allocated from a
    // number the file itself supplies.
    if (!read_recovery_header(start, static_cast<size_t>(n), header) || header.name != name ||
        header.manifest_length > largest_manifest) {
        return false;
    }
    std::string bytes(header.manifest_length, '\0');
    // The manifest ends where header.offset points: with an offset of 4096 and a length of 1000 it
    // is read from 3096.
    const int64_t at = header.offset - static_cast<int64_t>(header.manifest_length);
    const ssize_t got = read_at(file.fd(), bytes.data(), bytes.size(), at);
    if (got < 0) fail_reading(path.c_str());
    if (static_cast<size_t>(got) != bytes.size() || crc32_update(0, bytes.data(), bytes.size()) != header.manifest_crc) {
        return false;
    }
    if (!decode_manifest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), candidate.manifest)) {
        return false;
    }
    // The counts are bounded before cut_of sizes its vectors by them, and the header's number must
    // fall in the group its manifest describes, since cut_of files it under that group.
    const RecoveryPlan& plan = candidate.manifest.plan;
    if (plan.data_sections > most_data_sections || plan.recovery_sections() > most_recovery_sections ||
        plan.group_of_recovery(header.number) != candidate.manifest.group) {
        return false;
    }
    candidate.file = RecoveryFile{header.number, path, header.offset, true};
    return true;
}

// The group and its data sections are left out of the comparison, so manifests of different groups
// still come together as one cut.
bool same_cut(const Manifest& a, const Manifest& b)
{
    return a.plan == b.plan && a.file_length == b.file_length && a.file_crc == b.file_crc;
}

// Groups of equal things, the largest first (the first met among equals).
template <typename Equal>
std::vector<std::vector<const Candidate*>> classes_of(const std::vector<const Candidate*>& all, Equal equal)
{
    // Each candidate is compared with the first member of a class only, so `equal` must be
    // transitive. Class sizes 1, 3, 3 come out as 3, 3, 1, the two of 3 in the order they were
    // met.
    std::vector<std::vector<const Candidate*>> classes;
    for (const Candidate* candidate : all) {
        const auto found = std::find_if(classes.begin(), classes.end(), [&](const std::vector<const Candidate*>& c) {
            return equal(c.front()->manifest, candidate->manifest);
        });
        if (found == classes.end()) {
            classes.push_back({candidate});
        } else {
            found->push_back(candidate);
        }
    }
    std::stable_sort(classes.begin(), classes.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return classes;
}

// Builds one cut from candidates that agree under same_cut; `members` must not be empty, as the
// first one supplies the plan and the file's length and check value.
RecoveryCut cut_of(const std::vector<const Candidate*>& members)
{
    const Manifest& reference = members.front()->manifest;
    RecoveryCut cut;
    cut.plan = reference.plan;
    cut.file_length = reference.file_length;
    cut.file_crc = reference.file_crc;
    cut.groups.resize(static_cast<size_t>(cut.plan.groups()));
    std::map<int32_t, std::vector<const Candidate*>> by_group;
    for (const Candidate* candidate : members) by_group[candidate->manifest.group].push_back(candidate);
    for (int32_t g = 0; g < cut.plan.groups(); ++g) {
        RecoveryGroup& group = cut.groups[static_cast<size_t>(g)];
        const int32_t first = cut.plan.first_recovery_of(g);
        // Every recovery number of the group gets an unusable placeholder first, so a file's index
        // is its number less `first`, and gaps stay visible.
        for (int32_t r = 0; r < cut.plan.per_group; ++r) group.files.push_back(RecoveryFile{first + r, "", 0, false});
        const auto found = by_group.find(g);
        // A group without a candidate keeps its placeholders and is not marked known.
        if (found == by_group.end()) continue;
        // One damaged manifest never outvotes the rest.
        for (const auto& same : classes_of(found->second, [](const Manifest& a, const Manifest& b) { return a == b; })) {
            // group.files still holds only placeholders here, so each candidate lists just the
            // files that share its manifest.
            ManifestCandidate candidate{same.front()->manifest, group.files};
            for (const Candidate* member : same) {
                // A number below `first` turns into a huge index, so the one comparison covers
                // both ends. Of two files with the same number, the later in path order stays.
                const auto index = static_cast<size_t>(member->file.number - first);
                if (index < candidate.files.size()) candidate.files[index] = member->file;
            }
            group.candidates.push_back(std::move(candidate));
        }
        group.known = true;
        // The front class has the most files behind it, or on a tie the one met first in path
        // order.
        group.manifest = group.candidates.front().manifest;
        group.files = group.candidates.front().files;
    }
    return cut;
}

}  // namespace

// Adds up the lengths of the data sections before `number`: with lengths 100, 100 and 40 from
// section 1 on, section 3 starts at 200 and is 40 long. An unknown group ends the search, since no
// later start can be computed without its lengths. On false, `start` may hold a partial sum.
bool RecoveryCut::place_of(int32_t number, uint64_t& start, uint64_t& length) const
{
    start = 0;
    for (const RecoveryGroup& group : groups) {
        if (!group.known) return false;
        const int32_t first = plan.first_data_of(group.manifest.group);
        for (size_t k = 0; k < group.manifest.data.size(); ++k) {
            if (first + static_cast<int32_t>(k) == number) {
                length = group.manifest.data[k].length;
                return true;
            }
            start += group.manifest.data[k].length;
        }
    }
    return false;
}

// Goes through every candidate of a group, not just the chosen one, so files whose manifest was
// outvoted are named too.
std::vector<std::string> RecoveryCut::file_names() const
{
    std::vector<std::string> names;
    for (const RecoveryGroup& group : groups) {
        for (const ManifestCandidate& candidate : group.candidates) {
            for (const RecoveryFile& file : candidate.files) {
                if (file.usable) names.push_back(file.name);
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

RecoverySet find_recovery_sections(const std::string& base, const std::string& name)
{
    std::vector<Candidate> candidates;
    for (const std::string& path : recovery_section_names(base)) {
        Candidate candidate;
        if (read_candidate(path, name, candidate)) candidates.push_back(std::move(candidate));
    }
    RecoverySet set;
    if (candidates.empty()) return set;
    // Pointers are taken only now that `candidates` has stopped growing; a reallocation would
    // leave them dangling.
    std::vector<const Candidate*> all;
    all.reserve(candidates.size());
    for (const Candidate& candidate : candidates) all.push_back(&candidate);
    for (const auto& members : classes_of(all, same_cut)) set.cuts.push_back(cut_of(members));
    set.found = true;
    // Copies the front cut into the set's own base part, so its inherited members describe the cut
    // with the most files.
    static_cast<RecoveryCut&>(set) = set.cuts.front();
    return set;
}

// Cuts the name at its last dot, NAME.R01 leaving NAME; `base` is untouched on false.
bool has_recovery_extension(const char* name, std::string& base)
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || recovery_number_of(dot) == 0) return false;
    base.assign(name, static_cast<size_t>(dot - name));
    return true;
}

std::string first_data_section_beside(const char* name)
{
    std::string base;
    if (!has_recovery_extension(name, base)) return "";
    std::string first = section_file_name(base, 1);
    return names_regular_file(first.c_str()) ? first : "";
}

// Settles for the first path in sorted order whose header reads, without comparing the name in
// that header or checking the manifest.
bool find_recovery_header(const std::string& base, RecoveryHeader& header)
{
    for (const std::string& path : recovery_section_names(base)) {
        std::string found_base;
        if (read_as_recovery_section(path.c_str(), found_base, header)) return true;
    }
    return false;
}

// The extension is checked before anything is opened. Unlike read_candidate, a failed read here
// returns false and does not end the run, and `base` is set only on success.
bool read_as_recovery_section(const char* name, std::string& base, RecoveryHeader& header)
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || recovery_number_of(dot) == 0) return false;
    FileHandle file = open_recovery_section(name);
    if (!file.is_open()) return false;
    char start[recovery_header_read_size];
    const ssize_t n = read_at(file.fd(), start, sizeof start, 0);
    if (n < 0 || !read_recovery_header(start, static_cast<size_t>(n), header)) return false;
    base.assign(name, static_cast<size_t>(dot - name));
    return true;
}
