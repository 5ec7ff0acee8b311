#include "plivanto/new_output.h"

#include <atomic>

#include "plivanto/input_files.h"
#include "shared/failure.h"

namespace {
// Read by the meter's thread.
std::atomic<int64_t> sent{0};
}  // namespace

void count_sent(int64_t bytes)
{
    sent += bytes;
}

void set_sent(int64_t bytes)
{
    sent = bytes;
}

int64_t bytes_sent()
{
    return sent.load();
}

std::string sent_only_line()
{
    return format("\nStandard output has the first %lld bytes only, not the whole file.\n",
                  static_cast<long long>(sent.load()));
}

std::atomic<int64_t>& sent_count()
{
    return sent;
}

NewOutput::NewOutput(const char* name, Destination where, int data_out) : name_(name), where_(where)
{
    if (where == Destination::standard_output) {
        sent = 0;
        // Not ours to close: the descriptor stays the process's.
        if (!file_id_of(data_out, id_)) id_ = FileId{};
        borrowed_ = data_out;
        // A file the shell opened may be one of the inputs (">> A.005"):
        // refused before a byte goes into it.
        if (is_regular_file(data_out) && is_input_identity(id_)) fail_writing("standard output");
        return;
    }
    if (where == Destination::scratch) {
        temporary_ = pending_.add_scratch();
        file_ = create_new(temporary_.c_str());
        if (!file_.is_open() || !file_id_of(file_.fd(), id_)) fail_writing(name);
        return;
    }
    if (is_input_file(name)) fail_writing(name);
    // One run at a time writes an output: the hold covers making its
    // temporary, writing it and giving it its name. A run that finds it
    // held is another run writing the same output.
    if (!pending_.hold(name)) fail_writing(name);
    if (claim_output_name(name, standing_) != CreateResult::ok) fail_writing(name);
    if (standing_.is_open() && !file_id_of(standing_.fd(), standing_id_)) fail_writing(name);
    temporary_ = pending_.add_held(name);
    file_ = create_new(temporary_.c_str());
    // Held while it is written, and after, so that no other run replaces it
    // while it is read.
    if (!file_.is_open() || !lock_exclusively(file_.fd()) || !file_id_of(file_.fd(), id_)) fail_writing(name);
}

int64_t NewOutput::size_so_far() const
{
    return where_ == Destination::standard_output ? sent.load() : get_filesize(fd());
}

void NewOutput::commit()
{
    if (where_ == Destination::standard_output) return;
    if (!file_.close()) fail_writing(name_.c_str());
    give_name();
}

FileHandle NewOutput::commit_keeping_open()
{
    // A second descriptor reads it: the writing one's close is checked.
    FileHandle reading = open_for_reading(temporary_.c_str());
    FileId same;
    if (!reading.is_open() || !file_id_of(reading.fd(), same) || !(same == id_)) fail_writing(name_.c_str());
    // It takes the writing one's lock before the file takes its name (a
    // file is locked by one descriptor at a time), and keeps it.
    if (!file_.close() || !lock_exclusively(reading.fd())) fail_writing(name_.c_str());
    give_name();
    return reading;
}

void NewOutput::give_name()
{
    if (where_ == Destination::scratch) {
        if (!pending_.discard(0)) fail_writing(name_.c_str());
        return;
    }
    // What stood under the name is let go first: Windows replaces no file
    // that is open.
    if (!standing_.close() || !pending_.commit(0)) fail_writing(name_.c_str());
    pending_.let_go();
}
