#include "shared/listings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "shared/file_ops.h"
#include "shared/platform.h"
#include "shared/system_calls.h"

std::string native_directory_of(const char* path)
{
    const char* slash = last_native_separator(path);
    if (slash == nullptr) return ".";
    // The root keeps its slash: "/a" gives "/", where the cut below would leave an empty string.
    if (slash == path) return "/";
    const size_t drive = drive_directory_length(path, slash);
    if (drive > 0) return std::string(path, drive);
    return std::string(path, static_cast<size_t>(slash - path));
}

const char* native_entry_name_of(const char* path)
{
    const char* slash = last_native_separator(path);
    return slash != nullptr ? slash + 1 : path;
}

namespace {

// Where the file system ignores case, "a.002" is the section "A.002" too.
bool same_stem(const char* name, const char* stem, size_t length, bool ignore_case)
{
    if (!ignore_case) return std::strncmp(name, stem, length) == 0;
    for (size_t k = 0; k < length; ++k) {
        if (std::tolower(static_cast<unsigned char>(name[k])) != std::tolower(static_cast<unsigned char>(stem[k]))) {
            return false;
        }
    }
    return true;
}

bool is_numbered_name(const char* name, const char* stem, bool ignore_case)
{
    const size_t stem_length = std::strlen(stem);
    // The length test comes first: with the name longer than the stem, reading the character after
    // the stem stays in bounds.
    if (std::strlen(name) <= stem_length || !same_stem(name, stem, stem_length, ignore_case) ||
        name[stem_length] != '.') {
        return false;
    }
    const char* digits = name + stem_length + 1;
    if (*digits == '\0') return false;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
    }
    return true;
}

// Calls `take` with each name in `directory` made of `stem`, a '.' and
// digits; false when the directory cannot be listed whole.
template <typename Take>
bool for_each_numbered_name(const char* directory, const char* stem, Take take)
{
    DIR* listing = system_calls.opendir(directory);
    if (listing == nullptr) return false;
    const bool ignore_case = names_ignore_case(directory);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after `take`, whose own calls may have set it.
    errno = 0;
    while (const dirent* entry = system_calls.readdir(listing)) {
        if (is_numbered_name(entry->d_name, stem, ignore_case)) take(entry->d_name);
        errno = 0;
    }
    const bool complete = errno == 0;
    // closedir stands first so that the listing is closed even after a failed read.
    return system_calls.closedir(listing) == 0 && complete;
}

}  // namespace

bool for_each_name_in(const char* directory, const std::function<void(const char*)>& take)
{
    DIR* listing = system_calls.opendir(directory);
    if (listing == nullptr) return false;
    errno = 0;
    while (const dirent* entry = system_calls.readdir(listing)) {
        take(entry->d_name);
        errno = 0;
    }
    const bool complete = errno == 0;
    return system_calls.closedir(listing) == 0 && complete;
}

bool numbered_files_in(const char* directory, const char* stem, std::vector<FileId>& ids)
{
    return for_each_numbered_name(directory, stem, [&](const char* name) {
        const std::string path = std::string(directory) + (std::strcmp(directory, "/") == 0 ? "" : "/") + name;
        FileId id;
        // An entry whose identity cannot be had is skipped without making the result false.
        if (file_id_of_path(path.c_str(), id)) ids.push_back(id);
    });
}

bool section_numbers_in(const char* directory, const char* stem, std::vector<int32_t>& numbers)
{
    numbers.clear();
    const size_t skip = std::strlen(stem) + 1;
    const bool listed = for_each_numbered_name(directory, stem, [&](const char* name) {
        int64_t number = 0;
        // Stopping past INT32_MAX keeps `number` below 21474836480, so a long run of digits cannot
        // overflow it.
        for (const char* digit = name + skip; *digit != '\0' && number <= INT32_MAX; ++digit) {
            number = number * 10 + (*digit - '0');
        }
        // Past any section number that can be asked for: no section.
        if (number <= INT32_MAX) numbers.push_back(static_cast<int32_t>(number));
    });
    std::sort(numbers.begin(), numbers.end());
    // "a.1" and "a.001" both give 1; sorting has put such repeats side by side, as unique needs.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return listed;
}

int64_t PresentSections::end_of_gap(int64_t from, int64_t last) const
{
    if (!listed) return last;
    const auto next = std::upper_bound(numbers.begin(), numbers.end(), from);
    return next != numbers.end() && *next <= last ? *next - 1 : last;
}

PresentSections present_sections(const std::string& base)
{
    PresentSections present;
    present.listed = section_numbers_in(native_directory_of(base.c_str()).c_str(), native_entry_name_of(base.c_str()),
                                        present.numbers);
    return present;
}

void for_present_sections(const PresentSections& present, int32_t last, const std::function<bool(int32_t)>& visit)
{
    if (present.listed) {
        for (const int32_t number : present.numbers) {
            if (number >= 1 && number <= last && !visit(number)) return;
        }
        return;
    }
    for (int64_t number = 1; number <= last; ++number) {
        if (!visit(static_cast<int32_t>(number))) return;
    }
}
