#include "plivanto/new_output.h"

#include <cstring>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/section.h"

namespace {

// One temporary name for each output name: a run that finds it held is
// another run writing the same output; one that finds it free finds what a
// killed run left, and clears it. No directory listing is needed for that.
std::string temporary_for(const char* name)
{
    return ".plivanto-" + check_value_text(crc32_update(0, name, std::strlen(name)));
}

// True when the temporary name is free now: nothing stood there, or only
// what a run that no longer holds it left.
bool clear_temporary(const std::string& temporary)
{
    if (!name_exists(temporary.c_str())) return true;
    FileHandle left(open_for_reading(temporary.c_str()));
    if (!left.is_open() || !is_regular_file(left.fd()) || !lock_exclusively(left.fd())) return false;
    // Closed first: Windows keeps an open file's name until it is closed.
    return left.close() && remove_file(temporary.c_str());
}

}  // namespace

NewOutput::NewOutput(const char* name) : name_(name), temporary_(temporary_for(name))
{
    if (claim_output_name(name, standing_) != CreateResult::ok) fail_writing(name);
    if (standing_.is_open() && !file_id_of(standing_.fd(), standing_id_)) fail_writing(name);
    if (!clear_temporary(temporary_)) fail_writing(name);
    pending_.add(name, temporary_);
    file_ = create_new(temporary_.c_str());
    // Held while it is written, and after, so that no other run replaces it
    // while it is read.
    if (!file_.is_open() || !lock_exclusively(file_.fd()) || !file_id_of(file_.fd(), id_)) fail_writing(name);
}

void NewOutput::commit()
{
    // What stood under the name is let go first: Windows replaces no file
    // that is open.
    if (!file_.close() || !standing_.close() || !pending_.commit(0)) fail_writing(name_.c_str());
}

FileHandle NewOutput::commit_keeping_open()
{
    // A second descriptor reads it: the writing one's close is checked.
    FileHandle reading = open_for_reading(temporary_.c_str());
    FileId same;
    if (!reading.is_open() || !file_id_of(reading.fd(), same) || !(same == id_)) fail_writing(name_.c_str());
    commit();
    if (!lock_exclusively(reading.fd())) fail_writing(name_.c_str());
    return reading;
}
