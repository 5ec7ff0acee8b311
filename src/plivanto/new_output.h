// A file plivanto creates (the rebuilt file, the decoded file), which
// appears under its name only once it is whole: it is written under a
// temporary name beside it, and what stands under the name is looked at
// and held first, then replaced, never written into. One run at a time
// writes a name, from making its temporary to giving it the name. A new
// file has a mode of its own (0666 less the umask), never an old file's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "shared/file_id.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"

// Where the bytes go: under the file's name; or, with -c, to standard
// output as they come, or to a scratch file that never takes a name (for
// what is read again, or written out of order, before it goes out).
enum class Destination { named, standard_output, scratch };

// With -c: the bytes that went to standard output so far in this run
// (counted by whoever writes them), for the report, the meter and the
// message of a run that fails.
void count_sent(int64_t bytes);
void set_sent(int64_t bytes);
int64_t bytes_sent();
// The line a run that fails with -c ends with: how much went out.
std::string sent_only_line();
// The count itself, for a writer that counts what it moved.
std::atomic<int64_t>& sent_count();

class NewOutput {
public:
    // Fails the run with "Error writing file" when `name` is one of the
    // run's inputs (input_files.h), another run is writing it, a link,
    // FIFO, device or directory stands under it, a file another run holds,
    // or when the temporary file cannot be made.
    // To standard output, `data_out` is the descriptor it was given as.
    explicit NewOutput(const char* name, Destination where = Destination::named, int data_out = -1);

    Destination destination() const { return where_; }
    // The size written so far: the file's, or, to standard output, the
    // bytes counted out (a pipe's size tells nothing); -1 on a failure.
    int64_t size_so_far() const;

    int fd() const { return where_ == Destination::standard_output ? borrowed_ : file_.fd(); }
    // The identity of the file being written; whether `id` is what stands
    // under its name, to be replaced.
    const FileId& id() const { return id_; }
    bool replaces(const FileId& id) const { return standing_.is_open() && id == standing_id_; }

    // Closes the file and gives it its name; fails the run when either
    // fails. To standard output: nothing to do; a scratch file goes.
    void commit();
    // The same, but what was written stays open for reading (and held), so
    // that it is read again as written, not under its name (a scratch file
    // loses its name, and is gone once that is closed).
    FileHandle commit_keeping_open();

private:
    // The file, closed, takes its name; the hold on the name is let go.
    void give_name();

    std::string name_;
    Destination where_;
    std::string temporary_;
    PendingFiles pending_{"plivanto"};
    FileHandle standing_;
    FileId standing_id_;
    FileHandle file_;
    int borrowed_ = -1;
    FileId id_;
};
