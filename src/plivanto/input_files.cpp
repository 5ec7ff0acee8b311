#include "plivanto/input_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "shared/file_ops.h"
#include "shared/listings.h"

namespace {

struct InputFiles {
    std::vector<FileId> ids;
    std::string section_base;
    bool siblings_listed = false;
};

InputFiles inputs;

// The sections of this split that lie beside the first one are inputs too.
// False when their directory cannot be listed.
bool note_sibling_sections()
{
    const char* base = inputs.section_base.c_str();
    return numbered_files_in(native_directory_of(base).c_str(), native_entry_name_of(base), inputs.ids);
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
    if (!file_id_of_path(name, id)) return false;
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
