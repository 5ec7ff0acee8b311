#include "shared/pending_files.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/platform.h"
#include "shared/process.h"

namespace {

// The one set of files a signal handler removes.
PendingFiles* active = nullptr;

// ".<tool>-<process>-" then the file's index; asides add "old-".
std::string prefix_for(const char* tool, int64_t process)
{
    return std::string(".") + tool + "-" + std::to_string(process) + "-";
}

// The process a temporary of `tool` was made by, or 0 when `name` is none.
int64_t maker_of(const char* name, const char* tool)
{
    const std::string start = std::string(".") + tool + "-";
    if (std::strncmp(name, start.c_str(), start.size()) != 0) return 0;
    const char* p = name + start.size();
    int64_t process = 0;
    for (; *p >= '0' && *p <= '9' && process < INT64_C(100000000000); ++p) process = process * 10 + (*p - '0');
    if (*p++ != '-' || *p == '\0') return 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
    }
    return process;
}

}  // namespace

PendingFiles::PendingFiles(const char* tool) : prefix_(prefix_for(tool, own_process_id()))
{
    active = this;
    on_stop_signals(remove_on_signal);
}

PendingFiles::~PendingFiles()
{
    const StopSignalsHeld held;
    // A failure is being reported already; a file that cannot be removed
    // now cannot be helped.
    remove_pending();
    active = nullptr;
}

std::string PendingFiles::add(const std::string& final)
{
    const StopSignalsHeld held;
    finals_.push_back(final);
    temporaries_.push_back(prefix_ + std::to_string(temporaries_.size()));
    pending_.push_back(true);
    return temporaries_.back();
}

void PendingFiles::add(const std::string& final, const std::string& temporary)
{
    const StopSignalsHeld held;
    finals_.push_back(final);
    temporaries_.push_back(temporary);
    pending_.push_back(true);
}

std::string PendingFiles::add_scratch()
{
    // No final name: commit_all never renames it.
    return add("");
}

bool PendingFiles::commit(size_t index)
{
    const StopSignalsHeld held;
    if (!rename_file(temporaries_[index].c_str(), finals_[index].c_str())) return false;
    pending_[index] = false;
    return true;
}

void PendingFiles::commit_all()
{
    const StopSignalsHeld held;
    const auto takes_name = [&](size_t k) { return pending_[k] && !finals_[k].empty(); };
    for (size_t k = 0; k < finals_.size(); ++k) {
        if (takes_name(k) && !can_be_replaced(finals_[k].c_str())) fail_writing(finals_[k].c_str());
    }
    std::vector<std::string> asides(finals_.size());
    std::vector<bool> placed(finals_.size(), false);  // files that took their names
    const auto undo = [&] {
        for (size_t k = 0; k < finals_.size(); ++k) {
            if (placed[k]) (void)remove_file(finals_[k].c_str());
            if (!asides[k].empty()) (void)rename_file(asides[k].c_str(), finals_[k].c_str());
        }
    };
    for (size_t k = 0; k < finals_.size(); ++k) {
        if (!takes_name(k)) continue;
        // An older file under the name steps aside, to come back should
        // any later step fail.
        if (name_exists(finals_[k].c_str())) {
            asides[k] = prefix_ + "old-" + std::to_string(k);
            if (!rename_file(finals_[k].c_str(), asides[k].c_str())) {
                asides[k].clear();
                undo();
                fail_writing(finals_[k].c_str());
            }
        }
        if (!rename_file(temporaries_[k].c_str(), finals_[k].c_str())) {
            undo();
            fail_writing(finals_[k].c_str());
        }
        pending_[k] = false;
        placed[k] = true;
    }
    for (const std::string& aside : asides) {
        if (!aside.empty()) (void)remove_file(aside.c_str());
    }
    // What is left is scratch.
    for (size_t k = 0; k < finals_.size(); ++k) {
        if (pending_[k]) (void)remove_file(temporaries_[k].c_str());
        pending_[k] = false;
    }
}

bool PendingFiles::discard(size_t index)
{
    const StopSignalsHeld held;
    if (pending_[index] && !remove_file(temporaries_[index].c_str())) return false;
    pending_[index] = false;
    return true;
}

void PendingFiles::remove_pending() const
{
    for (size_t k = 0; k < temporaries_.size(); ++k) {
        if (pending_[k]) (void)remove_file(temporaries_[k].c_str());
    }
}

void PendingFiles::remove_on_signal(int signal)
{
    // The signal raised again is held until the handler returns; whatever
    // the interrupted code does before then still finds its errno.
    const int saved_errno = errno;
    if (active != nullptr) active->remove_pending();
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
    errno = saved_errno;
}

void remove_stale_temporaries(const char* tool)
{
    std::vector<std::string> stale;
    const int64_t own = own_process_id();
    // Only what can be listed: the rest waits for a later run.
    (void)for_each_name_in(".", [&](const char* name) {
        const int64_t maker = maker_of(name, tool);
        if (maker != 0 && maker != own && !process_exists(maker)) stale.emplace_back(name);
    });
    for (const std::string& name : stale) (void)remove_file(name.c_str());
}
