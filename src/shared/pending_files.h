// Files written under temporary names beside their final ones, each taking
// its own name only once it is whole: a run that fails, is interrupted or
// is killed never leaves a partial file under a name, nor changes what
// stood there. What has not taken its name is removed when this is dropped
// (a failure), on SIGINT, SIGTERM and SIGHUP, and, after a kill, by the
// next run in the directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
    // Removes file `index`'s temporary now; it takes no name. False, the
    // file still pending, when it cannot be removed.
    bool discard(size_t index);

private:
    void remove_pending() const;
    static void remove_on_signal(int signal);

    std::string prefix_;
    std::vector<std::string> finals_;
    std::vector<std::string> temporaries_;
    std::vector<bool> pending_;
};

// Removes the temporary files that runs of `tool` which no longer exist
// left in the current directory.
void remove_stale_temporaries(const char* tool);
