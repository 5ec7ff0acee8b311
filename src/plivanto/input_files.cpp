#include "plivanto/input_files.h"

#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/recovery_format.h"

namespace {

struct InputFiles {
    std::vector<FileId> ids;
    std::string section_base;
    bool siblings_listed = false;
};

InputFiles inputs;

// The sections of this split that lie beside the first one are inputs too,
// its recovery sections among them. False when their directory cannot be
// listed.
bool note_sibling_sections()
{
    const char* base = inputs.section_base.c_str();
    const std::string directory = native_directory_of(base);
    if (!numbered_files_in(directory.c_str(), native_entry_name_of(base), inputs.ids)) return false;
    const std::string stem = std::string(native_entry_name_of(base)) + ".R";
    return for_each_name_in(directory.c_str(), [&](const char* name) {
        if (std::strncmp(name, stem.c_str(), stem.size()) != 0 || recovery_number_of(name + stem.size() - 2) == 0) return;
        FileId id;
        const std::string path = directory == "." ? std::string(name) : directory + "/" + name;
        if (file_id_of_path(path.c_str(), id)) inputs.ids.push_back(id);
    });
}

}  // namespace

void note_input(const FileId& id)
{
    inputs.ids.push_back(id);
}

void note_section_base(const char* base)
{
    inputs.section_base = base;
}

bool is_noted_input(const FileId& id)
{
    return std::find(inputs.ids.begin(), inputs.ids.end(), id) != inputs.ids.end();
}

// Only a name that exists can be an input, so the sections' directory is
// listed only then.
bool is_input_file(const char* name)
{
    FileId id;
    return file_id_of_path(name, id) && is_input_identity(id);
}

bool is_input_identity(const FileId& id)
{
    if (is_noted_input(id)) return true;
    if (!inputs.siblings_listed) {
        inputs.siblings_listed = true;
        if (!note_sibling_sections()) return true;
    }
    return is_noted_input(id);
}

void reset_input_files()
{
    inputs = InputFiles{};
}
