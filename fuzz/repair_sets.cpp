/*
 * Makes the undamaged set by running krovet's own entry point on content held in memory, and tests
 * a set for any header that still marks it as krovet's.
 */
#include "repair_sets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "krovet/krovet.h"
#include "memory_files.h"
#include "shared/recovery_format.h"
#include "shared/section.h"

std::string pseudo_random_bytes(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is kept because the low bits of such a generator repeat quickly; seed 1
        // gives state 0x41C67EA6, so the first byte is 0x41.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::vector<SetFile> cut_in_memory(const std::string& name, const std::string& original,
                                   const std::vector<std::string>& options, const std::string& size)
{
    const memory_files::Installed files;
    memory_files::write(name, original);
    std::vector<std::string> words{"krovet"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {name, size});
    std::vector<char*> arguments;
    // Pointers are taken only once `words` is complete, since growing it could move the strings.
    for (std::string& word : words) arguments.push_back(word.data());
    // The closing null ends argv but is not counted in argc.
    arguments.push_back(nullptr);
    if (krovet_main(static_cast<int>(words.size()), arguments.data()) != 0) std::abort();
    std::vector<SetFile> set;
    for (const std::string& file : memory_files::names()) {
        if (file == name) continue;
        SetFile cut{file, {}};
        if (!memory_files::read(file, cut.bytes)) std::abort();
        set.push_back(std::move(cut));
    }
    return set;
}

namespace {

HeaderForm form_of(const SetFile& file)
{
    // The smaller size keeps the read inside a file shorter than a header line.
    return header_form(file.bytes.data(), std::min(file.bytes.size(), header_line_read_size));
}

}  // namespace

bool reads_as_another_splitters(const std::vector<SetFile>& files)
{
    for (const SetFile& file : files) {
        RecoveryHeader header;
        // One readable recovery header in any file decides for the whole set; an empty set gives
        // true.
        if (read_recovery_header(file.bytes.data(), file.bytes.size(), header)) return false;
        if (form_of(file) == HeaderForm::checked || form_of(file) == HeaderForm::legacy) return false;
    }
    return true;
}
