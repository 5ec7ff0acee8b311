/*
 * Picks out the directory entries beside a set whose names end as recovery sections do, and turns
 * those whose header and manifest hold into one agreed description of the set. The full search
 * votes twice: first on the plan, length and checksum of the whole file, then, among the
 * candidates that agree on those, on each group's manifest. The result copies what it keeps, so
 * nothing in it points back into the candidates. Two lighter lookups stop at the header and never
 * read a manifest.
 */
#include "plivanto/recovery_set.h"

#include <cstring>
#include <map>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"

namespace {

// A manifest larger than this is no manifest krovet writes (253 sections of
// 4 GiB in slices of 64 KiB hold about 16 MiB of slice check values).
constexpr uint64_t largest_manifest = uint64_t{32} << 20;

// What one recovery section says about the set, held until the votes decide whether it is
// believed.
struct Candidate {
    RecoveryFile file;
    Manifest manifest;
};

// Reads one recovery section's header and manifest; false when either does
// not hold (a section that cannot be read at all fails the run).
bool read_candidate(const std::string& path, const std::string& name, Candidate& candidate)
{
    FileHandle file = open_for_reading(path.c_str());
    // A file that cannot be opened is passed over like a damaged one; only a read error after this
    // point ends the run.
    if (!file.is_open() || !is_regular_file(file.fd())) return false;
    char start[recovery_header_read_size];
    const ssize_t n = read_at(file.fd(), start, sizeof start, 0);
    if (n < 0) fail_reading(path.c_str());
    RecoveryHeader header;
    // The length is bounded before it sizes the buffer below, so a header cannot ask for more than
    // 32 MiB.
    if (!read_recovery_header(start, static_cast<size_t>(n), header) || header.name != name ||
        header.manifest_length > largest_manifest) {
        return false;
    }
    std::string bytes(header.manifest_length, '\0');
    // The manifest ends where the shard begins: with the shard at 8192 and a manifest of 3000
    // bytes, it is read from 5192.
    const int64_t at = header.offset - static_cast<int64_t>(header.manifest_length);
    const ssize_t got = read_at(file.fd(), bytes.data(), bytes.size(), at);
    if (got < 0) fail_reading(path.c_str());
    if (static_cast<size_t>(got) != bytes.size() || crc32_update(0, bytes.data(), bytes.size()) != header.manifest_crc) {
        return false;
    }
    if (!decode_manifest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), candidate.manifest)) {
        return false;
    }
    // The number in the header and the group in the manifest must agree, because the caller files
    // the section under the manifest's group but places it by its number.
    if (candidate.manifest.plan.group_of_recovery(header.number) != candidate.manifest.group) return false;
    candidate.file = RecoveryFile{header.number, path, header.offset, true};
    return true;
}

// The manifest most candidates carry: one damaged never outvotes the rest.
const Manifest* most_common(const std::vector<const Candidate*>& candidates)
{
    const Manifest* best = nullptr;
    size_t best_count = 0;
    for (const Candidate* a : candidates) {
        size_t count = 0;
        for (const Candidate* b : candidates) count += a->manifest == b->manifest ? 1 : 0;
        // Strictly greater, so on a tie the manifest listed first stays: counts of 1, 2, 2 choose
        // the second.
        if (count > best_count) {
            best = &a->manifest;
            best_count = count;
        }
    }
    return best;
}

// Leaves out the group and its records, so manifests of different groups of one set still compare
// equal.
bool same_set(const Manifest& a, const Manifest& b)
{
    return a.plan == b.plan && a.file_length == b.file_length && a.file_crc == b.file_crc;
}

}  // namespace

// Adds up the lengths of the data sections before `number`: with lengths 100, 100 and 50, section
// 3 starts at 200 and is 50 long. An unknown group ends the search, since its lengths are missing
// from the sum. On false, `start` may hold a partial sum and `length` is left as it was.
bool RecoverySet::place_of(int32_t number, uint64_t& start, uint64_t& length) const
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

RecoverySet find_recovery_sections(const std::string& base, const std::string& name)
{
    const std::string directory = native_directory_of(base.c_str());
    const std::string stem = std::string(native_entry_name_of(base.c_str())) + ".R";
    std::vector<Candidate> candidates;
    std::vector<std::string> paths;
    (void)for_each_name_in(directory.c_str(), [&](const char* entry) {
        // The stem ends in ".R", so stepping back two characters hands over the extension from its
        // dot: for "SET.R05" the stem is 5 long and the number is read from ".R05". A result of 0
        // means no recovery number.
        if (std::strncmp(entry, stem.c_str(), stem.size()) != 0 || recovery_number_of(entry + stem.size() - 2) == 0) return;
        paths.push_back(directory == "." ? std::string(entry) : directory + "/" + entry);
    });
    for (const std::string& path : paths) {
        Candidate candidate;
        if (read_candidate(path, name, candidate)) candidates.push_back(std::move(candidate));
    }
    RecoverySet set;
    if (candidates.empty()) return set;

    // The set as most recovery sections describe it.
    std::vector<const Candidate*> all;
    // These pointers, and `reference` after them, point into `candidates`, which must not grow or
    // move from here on.
    all.reserve(candidates.size());
    for (const Candidate& candidate : candidates) all.push_back(&candidate);
    const Manifest* reference = nullptr;
    size_t reference_count = 0;
    for (const Candidate* a : all) {
        size_t count = 0;
        for (const Candidate* b : all) count += same_set(a->manifest, b->manifest) ? 1 : 0;
        if (count > reference_count) {
            reference = &a->manifest;
            reference_count = count;
        }
    }
    set.found = true;
    set.plan = reference->plan;
    set.file_length = reference->file_length;
    set.file_crc = reference->file_crc;
    set.groups.resize(static_cast<size_t>(set.plan.groups()));
    std::map<int32_t, std::vector<const Candidate*>> by_group;
    for (const Candidate* candidate : all) {
        // Candidates describing another set drop out here and have no say in the vote on a group.
        if (same_set(candidate->manifest, *reference)) by_group[candidate->manifest.group].push_back(candidate);
    }
    for (int32_t g = 0; g < set.plan.groups(); ++g) {
        RecoveryGroup& group = set.groups[static_cast<size_t>(g)];
        const int32_t first = set.plan.first_recovery_of(g);
        // Every place is filled first with an unusable entry, so a file's index is its number less
        // `first` even where sections are missing.
        for (int32_t r = 0; r < set.plan.per_group; ++r) group.files.push_back(RecoveryFile{first + r, "", 0, false});
        const auto found = by_group.find(g);
        // The group stays unknown, with all its files unusable.
        if (found == by_group.end()) continue;
        const Manifest* manifest = most_common(found->second);
        group.known = true;
        group.manifest = *manifest;
        for (const Candidate* candidate : found->second) {
            if (!(candidate->manifest == *manifest)) continue;
            // A number below `first` wraps to a huge index and fails the bound check along with
            // those too high. Of two files with the same number, the later one listed stays.
            const auto index = static_cast<size_t>(candidate->file.number - first);
            if (index < group.files.size()) group.files[index] = candidate->file;
        }
    }
    return set;
}

// Judges the name alone, without opening the file. The last dot counts, so "A.B.R01" gives "A.B";
// `base` is untouched on false.
bool has_recovery_extension(const char* name, std::string& base)
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || recovery_number_of(dot) == 0) return false;
    base.assign(name, static_cast<size_t>(dot - name));
    return true;
}

// Takes the first header that holds, in listing order, with no vote and no comparison of the set
// name it carries.
bool find_recovery_header(const std::string& base, RecoveryHeader& header)
{
    const std::string directory = native_directory_of(base.c_str());
    const std::string stem = std::string(native_entry_name_of(base.c_str())) + ".R";
    std::vector<std::string> paths;
    (void)for_each_name_in(directory.c_str(), [&](const char* entry) {
        if (std::strncmp(entry, stem.c_str(), stem.size()) != 0 || recovery_number_of(entry + stem.size() - 2) == 0) return;
        paths.push_back(directory == "." ? std::string(entry) : directory + "/" + entry);
    });
    for (const std::string& path : paths) {
        std::string found_base;
        if (read_as_recovery_section(path.c_str(), found_base, header)) return true;
    }
    return false;
}

bool read_as_recovery_section(const char* name, std::string& base, RecoveryHeader& header)
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || recovery_number_of(dot) == 0) return false;
    FileHandle file = open_for_reading(name);
    if (!file.is_open() || !is_regular_file(file.fd())) return false;
    char start[recovery_header_read_size];
    const ssize_t n = read_at(file.fd(), start, sizeof start, 0);
    // Unlike in the full search, a read error here only means false and does not end the run.
    if (n < 0 || !read_recovery_header(start, static_cast<size_t>(n), header)) return false;
    // Assigned last, so a file that fails any check leaves `base` as it was.
    base.assign(name, static_cast<size_t>(dot - name));
    return true;
}
