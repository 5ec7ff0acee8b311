// Rebuilds a damaged set through recovery sections that were changed and
// then sealed again: after each change to a recovery section its check
// values are made to hold once more (the manifest's CRC in the header, the
// header's own, and where asked the shard and slice CRCs the manifests
// record), so that only the data sections' own check values can tell the
// change. Those are the authority: a run that ends with status 0 must
// leave the original file, byte for byte, whatever the recovery sections
// say (or the twin's below, where its sections make up the set). With --check run first, its status must agree with the run's: 0 or
// 2 only where the run then ends with the original, 1 only where it fails.
//
// Each set is cut at the start twice, in a directory in memory: from the
// original and from a twin of it, the same length and name, one byte apart
// (in the second data section's payload).
//
// The input: a byte of flags (1: start from X.R01 rather than X.001; 2: run
// --check first), a byte choosing the set (modulo the sets below), two
// bytes choosing the files to drop (bit n: the set's file n, in name order,
// after every change), then changes of five bytes each: a kind, a file (its
// number modulo the set's files, or modulo its recovery sections), and
// three bytes a, b, c whose use each kind below tells.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memory_files.h"
#include "plivanto/plivanto.h"
#include "repair_sets.h"
#include "shared/checksum.h"
#include "shared/recovery_format.h"
#include "shared/section.h"

namespace {

constexpr size_t change_size = 5;

// A recovery section as its parts, sealed again when the set is written.
struct Recovery {
    RecoveryHeader header;
    std::string manifest;  // its bytes, as decoded or not
    std::string shard;
    std::vector<std::pair<size_t, char>> line_patches;  // into the header line before its check value
};

// A cut as the changes see it: data sections as bytes, recovery sections
// as parts.
struct Cut {
    std::vector<SetFile> data;
    std::vector<Recovery> recovery;
};

struct CutSet {
    std::string original;
    Cut cut;
    std::string twin_original;
    Cut twin;
};

struct SetKind {
    size_t length;
    std::vector<std::string> options;
    const char* size;
};

// Small sets for speed, and one whose shards span several slices of
// 64 KiB, aligned.
const SetKind set_kinds[] = {
    {1800, {"-r", "2"}, "600"},
    {1800, {"-r", "1"}, "400"},
    {3000, {"-r", "3"}, "700"},
    {200000, {"-r", "2", "--align"}, "72k"},
};
constexpr size_t set_kind_count = sizeof set_kinds / sizeof set_kinds[0];

std::vector<CutSet>& cut_sets()
{
    static std::vector<CutSet> sets;
    return sets;
}

uint32_t crc_of(const std::string& bytes)
{
    return crc32_update(0, bytes.data(), bytes.size());
}

// Where a data section's payload starts: field 5 of its first line.
size_t payload_offset(const std::string& section)
{
    const std::string line = section.substr(0, section.find('\n'));
    size_t at = 0;
    for (int field = 0; field < 4; ++field) at = line.find(';', at) + 1;
    return static_cast<size_t>(std::strtoull(line.c_str() + at, nullptr, 10));
}

Cut split_cut(const std::vector<SetFile>& files)
{
    Cut cut;
    for (const SetFile& file : files) {
        RecoveryHeader header;
        if (!read_recovery_header(file.bytes.data(), file.bytes.size(), header)) {
            cut.data.push_back(file);
            continue;
        }
        const size_t line = static_cast<size_t>(header.offset) - header.manifest_length;
        cut.recovery.push_back(Recovery{header, file.bytes.substr(line, header.manifest_length),
                                        file.bytes.substr(static_cast<size_t>(header.offset)), {}});
    }
    if (cut.data.empty() || cut.recovery.empty()) std::abort();
    return cut;
}

void cut_once()
{
    for (size_t kind = 0; kind < set_kind_count; ++kind) {
        const SetKind& set = set_kinds[kind];
        CutSet cuts;
        cuts.original = pseudo_random_bytes(set.length, 0x2545f491 + static_cast<unsigned>(kind));
        cuts.cut = split_cut(cut_in_memory("X.BIN", cuts.original, set.options, set.size));
        std::string twin = cuts.original;
        const size_t first_payload = cuts.cut.data[0].bytes.size() - payload_offset(cuts.cut.data[0].bytes);
        twin[first_payload + 5] ^= 0x20;
        cuts.twin = split_cut(cut_in_memory("X.BIN", twin, set.options, set.size));
        cuts.twin_original = twin;
        if (cuts.twin.data.size() != cuts.cut.data.size() || cuts.twin.recovery.size() != cuts.cut.recovery.size()) {
            std::abort();
        }
        cut_sets().push_back(std::move(cuts));
    }
}

ShardRecord record_of(const std::string& payload)
{
    ShardRecord record;
    record.length = payload.size();
    record.crc = crc_of(payload);
    for (size_t at = 0; at < payload.size(); at += recovery_slice_size) {
        record.slices.push_back(crc32_update(0, payload.data() + at, std::min<size_t>(recovery_slice_size, payload.size() - at)));
    }
    return record;
}

// Changes the manifest of `recovery` where it decodes, and keeps the change.
template <typename Change>
void change_manifest(Recovery& recovery, Change change)
{
    Manifest manifest;
    if (!decode_manifest(reinterpret_cast<const unsigned char*>(recovery.manifest.data()), recovery.manifest.size(),
                         manifest)) {
        return;
    }
    change(manifest);
    recovery.manifest = encode_manifest(manifest);
}

// The recovery sections a change reaches: the one it names, or with bit 0x80
// of `a` all of them alike (a manifest most of them carry wins the vote).
template <typename Change>
void each_reached(Cut& cut, uint8_t target, uint8_t a, Change change)
{
    if ((a & 0x80) != 0) {
        for (Recovery& recovery : cut.recovery) change(recovery);
    } else {
        change(cut.recovery[target % cut.recovery.size()]);
    }
}

int8_t signed_byte(uint8_t value)
{
    return static_cast<int8_t>(value);
}

void apply_change(Cut& cut, const Cut& twin, const uint8_t* change)
{
    const uint8_t kind = change[0];
    const uint8_t target = change[1];
    const uint8_t a = change[2];
    const uint8_t b = change[3];
    const uint8_t c = change[4];
    const size_t offset = a | size_t{b} << 8;
    switch (kind % 10) {
    case 0: {  // a data section's byte at offset (a, b) becomes c, its check values as they were
        std::string& bytes = cut.data[target % cut.data.size()].bytes;
        if (!bytes.empty()) bytes[offset * (bytes.size() / 65536 + 1) % bytes.size()] = static_cast<char>(c);
        break;
    }
    case 1: {  // a data section cut short at offset (a, b), or grown by c bytes
        std::string& bytes = cut.data[target % cut.data.size()].bytes;
        if ((c & 0x80) != 0) {
            bytes.append(c & 0x7f, static_cast<char>(a));
        } else if (!bytes.empty()) {
            bytes.resize(offset * (bytes.size() / 65536 + 1) % bytes.size());
        }
        break;
    }
    case 2:  // a data section (or with c odd, every recovery section) from the twin's cut
        if ((c & 1) != 0) {
            cut.recovery = twin.recovery;
        } else {
            cut.data[target % cut.data.size()] = twin.data[target % twin.data.size()];
        }
        break;
    case 3:  // a recovery section from the twin's cut, under its number or another's
        cut.recovery[target % cut.recovery.size()] = twin.recovery[b % twin.recovery.size()];
        break;
    case 4:  // the contents of two files swapped, names staying
        if ((c & 1) != 0) {
            std::swap(cut.recovery[target % cut.recovery.size()], cut.recovery[b % cut.recovery.size()]);
        } else {
            std::swap(cut.data[target % cut.data.size()].bytes, cut.data[b % cut.data.size()].bytes);
        }
        break;
    case 5:  // a manifest's byte at b becomes c
        each_reached(cut, target, a, [&](Recovery& recovery) {
            if (!recovery.manifest.empty()) recovery.manifest[b % recovery.manifest.size()] = static_cast<char>(c);
        });
        break;
    case 6:  // a field of the manifest moved by c
        each_reached(cut, target, a, [&](Recovery& recovery) {
            change_manifest(recovery, [&](Manifest& manifest) {
                const int8_t by = signed_byte(c);
                switch (b % 9) {
                case 0: manifest.file_length += static_cast<uint64_t>(by); break;
                case 1: manifest.file_crc ^= uint32_t{c} << (a & 0x18); break;
                case 2: manifest.shard_length += static_cast<uint64_t>(by); break;
                case 3: manifest.plan.data_sections += by; break;
                case 4: manifest.plan.per_group += by; break;
                case 5: manifest.plan.group_size += by; break;
                case 6: manifest.group += by; break;
                case 7:
                    if (!manifest.data.empty()) manifest.data[(a & 0x7f) % manifest.data.size()].length += static_cast<uint64_t>(by);
                    break;
                case 8:
                    if (!manifest.data.empty()) manifest.data[(a & 0x7f) % manifest.data.size()].crc ^= c;
                    break;
                }
            });
        });
        break;
    case 7: {  // a shard's byte at offset (a & 0x7f, b) becomes c; with c odd, the manifests' record of it follows
        Recovery& changed = cut.recovery[target % cut.recovery.size()];
        if (changed.shard.empty()) break;
        const size_t at = (offset & 0x7fff) * (changed.shard.size() / 32768 + 1) % changed.shard.size();
        changed.shard[at] = static_cast<char>(c);
        if ((c & 1) == 0) break;
        const ShardRecord record = record_of(changed.shard);
        const int32_t number = changed.header.number;
        for (Recovery& recovery : cut.recovery) {
            change_manifest(recovery, [&](Manifest& manifest) {
                const int32_t index = number - manifest.plan.first_recovery_of(manifest.group);
                if (index >= 0 && static_cast<size_t>(index) < manifest.recovery.size()) {
                    manifest.recovery[static_cast<size_t>(index)] = record;
                }
            });
        }
        break;
    }
    case 8: {  // the manifests' record of a data section made to fit what it now holds
        const SetFile& section = cut.data[target % cut.data.size()];
        const size_t start = std::min(payload_offset(section.bytes), section.bytes.size());
        const ShardRecord record = record_of(section.bytes.substr(start));
        const int32_t number = static_cast<int32_t>(target % cut.data.size()) + 1;
        each_reached(cut, target, a | 0x80, [&](Recovery& recovery) {
            change_manifest(recovery, [&](Manifest& manifest) {
                const int32_t index = number - manifest.plan.first_data_of(manifest.group);
                if (index >= 0 && static_cast<size_t>(index) < manifest.data.size()) {
                    manifest.data[static_cast<size_t>(index)] = record;
                    if ((b & 1) != 0) manifest.shard_length = std::max(manifest.shard_length, record.length);
                }
            });
        });
        break;
    }
    case 9: {  // a header field: the line's byte at a becomes c (or with b odd, its number moves by c)
        Recovery& changed = cut.recovery[target % cut.recovery.size()];
        if ((b & 1) != 0) {
            changed.header.number += signed_byte(c);
        } else {
            changed.line_patches.emplace_back(a, static_cast<char>(c));
        }
        break;
    }
    }
}

// A recovery section as bytes, every check value of its own holding.
std::string sealed(const Recovery& recovery)
{
    RecoveryHeader header = recovery.header;
    header.manifest_length = recovery.manifest.size();
    header.manifest_crc = crc_of(recovery.manifest);
    header.own = crc_of(recovery.shard);
    std::string line = recovery_header(header);
    line.resize(line.size() - 11);  // ";<header>" CR LF
    for (const auto& [at, byte] : recovery.line_patches) {
        if (!line.empty()) line[at % line.size()] = byte;
    }
    line += ';' + check_value_text(crc_of(line)) + "\r\n";
    return line + recovery.manifest + recovery.shard;
}

std::vector<SetFile> changed_files(const CutSet& cuts, const uint8_t* data, size_t size)
{
    Cut cut = cuts.cut;
    for (size_t at = 4; at + change_size <= size; at += change_size) apply_change(cut, cuts.twin, data + at);
    std::vector<SetFile> files = cut.data;
    for (size_t r = 0; r < cut.recovery.size(); ++r) {
        files.push_back(SetFile{recovery_file_name("X", static_cast<int32_t>(r) + 1), sealed(cut.recovery[r])});
    }
    const unsigned dropped = data[2] | unsigned{data[3]} << 8;
    std::vector<SetFile> kept;
    for (size_t n = 0; n < files.size(); ++n) {
        if ((dropped >> (n % 16) & 1) == 0) kept.push_back(std::move(files[n]));
    }
    return kept;
}

// With PLIVANTO_FUZZ_KEEP naming a directory, the files a run meets are
// written there too, so that a finding can be run again by the programs
// themselves: run the target on that one input.
// The original goes there as ORIGINAL.
void keep_on_disk(const std::vector<SetFile>& files, const std::string& original)
{
    const char* directory = std::getenv("PLIVANTO_FUZZ_KEEP");
    if (directory == nullptr) return;
    const auto keep = [directory](const std::string& name, const std::string& bytes) {
        write_file((std::string(directory) + "/" + name).c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                   bytes.size());
    };
    for (const SetFile& file : files) keep(file.name, file.bytes);
    keep("ORIGINAL", original);
}

int run_plivanto(bool check, bool from_recovery)
{
    char joiner[] = "plivanto";
    char check_option[] = "--check";
    char first_data[] = "X.001";
    char first_recovery[] = "X.R01";
    char* start = from_recovery ? first_recovery : first_data;
    std::vector<char*> arguments{joiner};
    if (check) arguments.push_back(check_option);
    arguments.insert(arguments.end(), {start, nullptr});
    const int status = plivanto_main(static_cast<int>(arguments.size() - 1), arguments.data());
    if (memory_files::open_handles() != 0) __builtin_trap();
    return status;
}

// Each finding traps in a function of its own, so that the stack names it.
[[noreturn]] __attribute__((noinline)) void done_over_another_file()
{
    __builtin_trap();
}

[[noreturn]] __attribute__((noinline)) void check_disagrees_with_the_run()
{
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_scratch_directory();
    cut_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const bool from_recovery = (data[0] & 1) != 0;
    const bool check_first = (data[0] & 2) != 0;
    const CutSet& cuts = cut_sets()[data[1] % cut_sets().size()];
    const std::vector<SetFile> files = changed_files(cuts, data, size);
    keep_on_disk(files, cuts.original);

    const memory_files::Installed directory;
    for (const SetFile& file : files) memory_files::write(file.name, file.bytes);

    std::string rebuilt;
    int check = -1;
    if (check_first) {
        check = run_plivanto(true, from_recovery);
        if (check != 0 && check != 1 && check != 2) __builtin_trap();
        // A check writes nothing.
        if (memory_files::read("X.BIN", rebuilt)) __builtin_trap();
    }
    const int status = run_plivanto(false, from_recovery);
    if (status != 0 && status != 1) __builtin_trap();
    if (reads_as_another_splitters(files)) return 0;
    // Where the twin's sections and recovery sections make up the set, the
    // twin is the file they vouch for: either cut's file is an original.
    const bool original = status == 0 && memory_files::read("X.BIN", rebuilt) &&
                          (rebuilt == cuts.original || rebuilt == cuts.twin_original);
    if (status == 0 && !original) done_over_another_file();
    if (check_first && (check == 1) != (status == 1)) check_disagrees_with_the_run();
    return 0;
}
