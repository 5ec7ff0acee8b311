// Files written under temporary names beside their final ones, each taking
// its own name only once it is whole: a run that fails, is interrupted or
// is killed never leaves a partial file under a name, nor changes what
// stood there. What has not taken its name is removed when this is dropped
// (a failure), on SIGINT, SIGTERM and SIGHUP, and, after a kill, by the
// next run in the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/file_ops.h"

class PendingFiles {
public:
    // `tool` tells this program's temporary files from any other's.
    explicit PendingFiles(const char* tool);
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;
    ~PendingFiles();

    // The temporary name the file to be named `final` is written under, in
    // the current directory (as every final name here is).
    std::string add(const std::string& final);
    // The same, under a temporary name the caller chose.
    void add(const std::string& final, const std::string& temporary);
    // A temporary that never takes a name, only removed: when the run
    // fails, by discard, or by commit_all.
    std::string add_scratch();
    // Files added so far, and the temporary name of file `index`.
    size_t size() const { return temporaries_.size(); }
    const std::string& temporary(size_t index) const { return temporaries_[index]; }
    // Gives file `index` its own name, replacing what stands there; false,
    // the file still pending, when the rename fails.
    bool commit(size_t index);
    // Gives every file still pending its own name, or none: what stood
    // under those names is moved aside first and put back when any step
    // fails (then the run fails, naming the file). What no rename could
    // replace is found before anything is moved. Scratch files go.
    void commit_all();
    // Makes commit_all replace a whole set cut from `base`, whose files
    // it writes are sections 1 to `last` and recovery sections 1 to
    // `recovery`: the older files of the set that it does not write
    // (older_files_of_set) step aside with the rest, and go when every
    // file has its name, or come back.
    void replace_set(const std::string& base, int64_t last, int32_t recovery);
    // Makes commit_all keep what stood under file `index`'s name as `kept`
    // rather than remove it: it takes that name only once every file has
    // its own, and comes back with the rest should that fail.
    void keep_replaced(size_t index, const std::string& kept);
    // Removes file `index`'s temporary now; it takes no name. False, the
    // file still pending, when it cannot be removed.
    bool discard(size_t index);

    // Holds `name` (a set's base, an output's name) for this run alone,
    // never waiting: false when another run of the tool holds it, or when
    // the hold cannot be made. The hold is a lock on an empty file in the
    // current directory, lock_file_for(tool, name), which is removed while
    // it is still held: by let_go(), when this is dropped and on the stop
    // signals (after the temporaries). One that a killed run left is taken
    // over, or cleared by remove_stale_temporaries.
    bool hold(const std::string& name);
    void let_go();
    // While the hold is taken: the temporary name the file to be named
    // `final` is written under, the lock file's name, '.' and this
    // process's number. Such a name of any process that stands there was
    // left by a killed run (a run writes one only while it holds the
    // name), and is removed first. Without the hold, add(final).
    std::string add_held(const std::string& final);

private:
    void remove_pending() const;
    void remove_hold() const;
    static void remove_on_signal(int signal);

    const char* tool_;
    std::string prefix_;
    std::vector<std::string> finals_;
    std::vector<std::string> temporaries_;
    std::vector<bool> pending_;
    // What replace_set asked for: no base, no older files.
    std::string set_base_;
    int64_t set_last_ = 0;
    int32_t set_recovery_ = 0;
    // What keep_replaced asked for: the file's index, and the name.
    std::vector<std::pair<size_t, std::string>> kept_;
    std::string hold_name_;  // the lock file, while held
    FileHandle hold_;
    // The lock file stood there before this run took it: a killed run's,
    // which may have left temporaries beside it.
    bool hold_found_ = false;
};

// The lock file that holds `name` for the runs of `tool`: "." and `tool`,
// '-', and the CRC-32 of the name (of its lower case where names are found
// whatever their case) as 8 hex digits.
std::string lock_file_for(const char* tool, const std::string& name);

// The files of an older set cut from `base` in the current directory that
// a cut of sections 1 to `last` and recovery sections 1 to `recovery` does
// not write: numbered sections past `last` (`base`, '.' and digits, any
// number of them) and recovery sections past `recovery` (BASE.R01, ...),
// as the directory lists them, or, where it cannot be listed, as far as
// their numbers run on from there. Never a directory.
std::vector<std::string> older_files_of_set(const std::string& base, int64_t last, int32_t recovery);

// Removes the temporary files that runs of `tool` which no longer exist
// left in the current directory, and the lock files no run holds.
void remove_stale_temporaries(const char* tool);
