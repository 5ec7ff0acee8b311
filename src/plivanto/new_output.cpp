#include "plivanto/new_output.h"

#include "shared/failure.h"

NewOutput::NewOutput(const char* name) : name_(name)
{
    // The temporaries of runs that were killed go first.
    remove_stale_temporaries("plivanto");
    if (claim_output_name(name, standing_) != CreateResult::ok) fail_writing(name);
    if (standing_.is_open() && !file_id_of(standing_.fd(), standing_id_)) fail_writing(name);
    temporary_ = pending_.add(name);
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
