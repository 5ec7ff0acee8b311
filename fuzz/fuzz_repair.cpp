// Rebuilds a damaged set through its recovery sections, in a directory in
// memory. One small set is cut at the start (six data sections of a few
// hundred bytes and two recovery sections); each input drops some of its
// files and patches bytes into the others, headers and manifests included,
// then runs plivanto with nothing to type at its prompts. A run may fail,
// but one that ends with status 0 must leave the original file, byte for
// byte (unless no header of the set holds any more: see
// reads_as_another_splitters), and no run may leave a descriptor open.
//
// The input: a byte of flags (1: start from X.R01 rather than X.001; 2: run
// --check first), two bytes choosing the files to drop (bit n: the set's
// file n, in name order), then patches of four bytes each: a file (its
// number modulo the set's files; with 0x80 it is cut short at the offset
// instead), an offset (two bytes, little-endian, modulo the file's length)
// and the byte to put there.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memory_files.h"
#include "plivanto/plivanto.h"
#include "repair_sets.h"

namespace {

constexpr size_t original_length = 1800;
constexpr size_t patch_size = 4;

struct CutSet {
    std::string original;
    std::vector<SetFile> files;  // in name order: X.001 ... X.006, X.R01, X.R02
};

CutSet& cut_set()
{
    static CutSet set;
    return set;
}

void cut_once()
{
    CutSet& set = cut_set();
    set.original = pseudo_random_bytes(original_length, 0x2545f491);
    set.files = cut_in_memory("X.BIN", set.original, {"-r", "2"}, "600");
    // The layout the input's bits are written for.
    if (set.files.size() != 8 || set.files.front().name != "X.001" || set.files[6].name != "X.R01") std::abort();
}

// The set's files, some dropped, the others patched as the input says.
std::vector<SetFile> damaged_files(const uint8_t* data, size_t size)
{
    std::vector<SetFile> files = cut_set().files;
    for (size_t at = 3; at + patch_size <= size; at += patch_size) {
        SetFile& file = files[(data[at] & 0x7f) % files.size()];
        if (file.bytes.empty()) continue;
        const size_t offset = (data[at + 1] | size_t{data[at + 2]} << 8) % file.bytes.size();
        if ((data[at] & 0x80) != 0) {
            file.bytes.resize(offset);
        } else {
            file.bytes[offset] = static_cast<char>(data[at + 3]);
        }
    }
    const unsigned dropped = data[1] | unsigned{data[2]} << 8;
    std::vector<SetFile> kept;
    for (size_t n = 0; n < files.size(); ++n) {
        if ((dropped >> n & 1) == 0) kept.push_back(std::move(files[n]));
    }
    return kept;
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
    if (size < 3) return 0;
    const bool from_recovery = (data[0] & 1) != 0;
    const bool check_first = (data[0] & 2) != 0;
    const std::vector<SetFile> files = damaged_files(data, size);

    const memory_files::Installed directory;
    for (const SetFile& file : files) memory_files::write(file.name, file.bytes);

    char joiner[] = "plivanto";
    char check[] = "--check";
    char first_data[] = "X.001";
    char first_recovery[] = "X.R01";
    char* start = from_recovery ? first_recovery : first_data;
    std::string rebuilt;
    if (check_first) {
        char* arguments[] = {joiner, check, start, nullptr};
        const int status = plivanto_main(3, arguments);
        if (status != 0 && status != 1 && status != 2) __builtin_trap();
        if (memory_files::open_handles() != 0) __builtin_trap();
        // A check writes nothing.
        if (memory_files::read("X.BIN", rebuilt)) __builtin_trap();
    }

    char* arguments[] = {joiner, start, nullptr};
    const int status = plivanto_main(2, arguments);
    if (memory_files::open_handles() != 0) __builtin_trap();
    if (status == 1) return 0;
    if (status != 0) __builtin_trap();
    if (reads_as_another_splitters(files)) return 0;
    if (!memory_files::read("X.BIN", rebuilt) || rebuilt != cut_set().original) __builtin_trap();
    return 0;
}
