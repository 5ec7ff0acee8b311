#include "shared/pending_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/platform.h"
#include "shared/process.h"
#include "shared/recovery_format.h"
#include "shared/section.h"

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

// Takes the lock on the lock file `name`, made when missing, as the file
// that stands under the name: false when another run holds it, or when it
// cannot be had.
bool take_lock(const std::string& name, FileHandle& held)
{
    // A run that lets go removes the file while it still holds it: a lock
    // taken (or found held) on a file that is no longer under the name
    // holds nothing, and the file there now is tried. So is one whose look
    // or lock failed for another reason than a holder, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        FileHandle file = open_or_create(name.c_str());
        if (!file.is_open()) return false;
        FileInfo info;
        if (!file_info(file.fd(), info)) continue;
        if (!info.regular) return false;
        const bool locked = lock_exclusively(file.fd());
        const bool busy = !locked && errno == EWOULDBLOCK;
        FileId there;
        const bool standing = file_id_of_path(name.c_str(), there) && there == info.id;
        // Held by the run that holds the name, unless that run let it go
        // and removed it meanwhile.
        if (busy && standing) return false;
        if (locked && standing) {
            held = std::move(file);
            return true;
        }
    }
    return false;
}

// Removes the lock file `name` while `held` still holds it, then lets go.
// A removal that fails leaves an empty file, which the next run takes
// over; it is tried once more first.
void release_lock(const std::string& name, FileHandle& held)
{
    if (!remove_file(name.c_str())) (void)remove_file(name.c_str());
    // Closed, the lock is let go whatever the close reports.
    (void)held.close();
}

// True when `name` is ".<tool>-" and 8 lowercase hex digits: a lock file.
bool is_lock_file_of(const char* name, const char* tool)
{
    const std::string start = std::string(".") + tool + "-";
    if (std::strncmp(name, start.c_str(), start.size()) != 0) return false;
    const char* digits = name + start.size();
    if (std::strlen(digits) != 8) return false;
    return std::all_of(digits, digits + 8, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool same_start(const char* name, const std::string& start, bool ignore_case)
{
    if (!ignore_case) return std::strncmp(name, start.c_str(), start.size()) == 0;
    for (size_t k = 0; k < start.size(); ++k) {
        if (name[k] == '\0' ||
            std::tolower(static_cast<unsigned char>(name[k])) != std::tolower(static_cast<unsigned char>(start[k]))) {
            return false;
        }
    }
    return true;
}

// True when `name` is a file of the set cut from `base` that a cut of
// sections 1 to `last` and recovery sections 1 to `recovery` does not
// write.
bool is_older_file_of_set(const char* name, const std::string& base, int64_t last, int32_t recovery,
                          bool ignore_case)
{
    if (std::strlen(name) < base.size() + 2 || !same_start(name, base, ignore_case) || name[base.size()] != '.') {
        return false;
    }
    const char* extension = name + base.size();
    if (std::all_of(extension + 1, extension + std::strlen(extension), [](char c) { return c >= '0' && c <= '9'; })) {
        // However many digits: a number past any section's is past `last`.
        int64_t number = 0;
        for (const char* digit = extension + 1; *digit != '\0' && number <= last; ++digit) {
            number = number * 10 + (*digit - '0');
        }
        return number > last;
    }
    std::string canonical = extension;
    if (ignore_case && canonical[1] == 'r') canonical[1] = 'R';
    return recovery_number_of(canonical.c_str()) > recovery;
}

}  // namespace

std::string lock_file_for(const char* tool, const std::string& name)
{
    std::string folded = name;
    if (names_ignore_case(".")) {
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::string(".") + tool + "-" + check_value_text(crc32_update(0, folded.data(), folded.size()));
}

std::vector<std::string> older_files_of_set(const std::string& base, int64_t last, int32_t recovery)
{
    std::vector<std::string> older;
    const bool ignore_case = names_ignore_case(".");
    const bool listed = for_each_name_in(".", [&](const char* name) {
        if (is_older_file_of_set(name, base, last, recovery, ignore_case)) older.emplace_back(name);
    });
    if (!listed) {
        // Then by name, from the first number past those written on.
        const auto look_from = [&](int64_t first, const auto& name_of) {
            for (int64_t n = first; n <= INT32_MAX; ++n) {
                const std::string name = name_of(static_cast<int32_t>(n));
                if (!name_exists(name.c_str())) break;
                if (std::find(older.begin(), older.end(), name) == older.end()) older.push_back(name);
            }
        };
        look_from(last + 1, [&](int32_t n) { return section_file_name(base, n); });
        look_from(int64_t{recovery} + 1, [&](int32_t r) { return recovery_file_name(base, r); });
    }
    // A directory is no file of a set, and no rename replaces it.
    std::erase_if(older, [](const std::string& name) { return !can_be_replaced(name.c_str()); });
    return older;
}

PendingFiles::PendingFiles(const char* tool) : tool_(tool), prefix_(prefix_for(tool, own_process_id()))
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
    if (hold_.is_open()) release_lock(hold_name_, hold_);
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
    // The older set's files that no new one replaces.
    const std::vector<std::string> older =
        set_base_.empty() ? std::vector<std::string>{} : older_files_of_set(set_base_, set_last_, set_recovery_);
    std::vector<std::string> asides(finals_.size());
    std::vector<bool> placed(finals_.size(), false);  // files that took their names
    std::vector<std::string> older_asides;  // of older's first files
    const auto undo = [&] {
        for (size_t k = 0; k < finals_.size(); ++k) {
            if (placed[k]) (void)remove_file(finals_[k].c_str());
            if (!asides[k].empty()) (void)rename_file(asides[k].c_str(), finals_[k].c_str());
        }
        for (size_t j = 0; j < older_asides.size(); ++j) {
            if (!older_asides[j].empty()) (void)rename_file(older_asides[j].c_str(), older[j].c_str());
        }
    };
    // They step aside first: none can then be a new file under a name
    // that a file system ignoring case takes for the same.
    for (size_t j = 0; j < older.size(); ++j) {
        older_asides.push_back(prefix_ + "old-" + std::to_string(finals_.size() + j));
        if (!rename_file(older[j].c_str(), older_asides[j].c_str())) {
            older_asides[j].clear();
            // Gone already: nothing to replace.
            if (!name_exists(older[j].c_str())) continue;
            undo();
            fail_writing(older[j].c_str());
        }
    }
    for (size_t k = 0; k < finals_.size(); ++k) {
        if (!takes_name(k)) continue;
        // An older file under the name steps aside, to come back should
        // any later step fail.
        // One to be kept is moved whatever a look at its name said: it is
        // never written over.
        const bool keeps = std::any_of(kept_.begin(), kept_.end(), [k](const auto& kept) { return kept.first == k; });
        if (keeps || name_exists(finals_[k].c_str())) {
            asides[k] = prefix_ + "old-" + std::to_string(k);
            if (!rename_file(finals_[k].c_str(), asides[k].c_str())) {
                asides[k].clear();
                if (!keeps || name_exists(finals_[k].c_str())) {
                    undo();
                    fail_writing(finals_[k].c_str());
                }
            }
        }
        if (!rename_file(temporaries_[k].c_str(), finals_[k].c_str())) {
            undo();
            fail_writing(finals_[k].c_str());
        }
        pending_[k] = false;
        placed[k] = true;
    }
    // Files kept take their other names last: a failure puts them back.
    for (size_t j = 0; j < kept_.size(); ++j) {
        const auto& [k, kept] = kept_[j];
        if (asides[k].empty()) continue;
        if (!rename_file(asides[k].c_str(), kept.c_str())) {
            for (size_t i = 0; i < j; ++i) {
                const size_t back = kept_[i].first;
                if (!asides[back].empty()) (void)rename_file(kept_[i].second.c_str(), asides[back].c_str());
            }
            undo();
            fail_writing(kept.c_str());
        }
    }
    for (const auto& [k, kept] : kept_) asides[k].clear();
    for (const auto* list : {&asides, &older_asides}) {
        for (const std::string& aside : *list) {
            if (!aside.empty()) (void)remove_file(aside.c_str());
        }
    }
    // What is left is scratch.
    for (size_t k = 0; k < finals_.size(); ++k) {
        if (pending_[k]) (void)remove_file(temporaries_[k].c_str());
        pending_[k] = false;
    }
}

void PendingFiles::keep_replaced(size_t index, const std::string& kept)
{
    kept_.emplace_back(index, kept);
}

void PendingFiles::replace_set(const std::string& base, int64_t last, int32_t recovery)
{
    set_base_ = base;
    set_last_ = last;
    set_recovery_ = recovery;
}

bool PendingFiles::hold(const std::string& name)
{
    const StopSignalsHeld held;
    const std::string file = lock_file_for(tool_, name);
    hold_found_ = name_exists(file.c_str());
    FileHandle lock;
    if (!take_lock(file, lock)) return false;
    hold_name_ = file;
    hold_ = std::move(lock);
    return true;
}

std::string PendingFiles::add_held(const std::string& final)
{
    // Without the hold, no name of another run's can be told from a
    // killed one's.
    if (!hold_.is_open()) return add(final);
    const std::string start = hold_name_ + ".";
    std::vector<std::string> left;
    // Only what can be listed: the rest waits for a later run, and this
    // run's own name, should a killed run have had its number, is tried.
    // A run that lets go removes its lock file: where none stood, no
    // killed run left anything, and the directory, which may hold many
    // thousand sections, is not listed.
    if (hold_found_) {
        (void)for_each_name_in(".", [&](const char* name) {
            if (std::strncmp(name, start.c_str(), start.size()) != 0 || name[start.size()] == '\0') return;
            if (std::all_of(name + start.size(), name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; })) {
                left.emplace_back(name);
            }
        });
    }
    std::string temporary = start + std::to_string(own_process_id());
    left.push_back(temporary);
    for (const std::string& name : left) {
        if (name_exists(name.c_str())) (void)remove_file(name.c_str());
    }
    add(final, temporary);
    return temporary;
}

void PendingFiles::let_go()
{
    const StopSignalsHeld held;
    if (hold_.is_open()) release_lock(hold_name_, hold_);
    hold_name_.clear();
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

void PendingFiles::remove_hold() const
{
    // Still held until the process ends.
    if (hold_.is_open()) (void)remove_file(hold_name_.c_str());
}

void PendingFiles::remove_on_signal(int signal)
{
    // The signal raised again is held until the handler returns; whatever
    // the interrupted code does before then still finds its errno.
    const int saved_errno = errno;
    if (active != nullptr) {
        active->remove_pending();
        active->remove_hold();
    }
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
    errno = saved_errno;
}

void remove_stale_temporaries(const char* tool)
{
    std::vector<std::string> stale;
    std::vector<std::string> locks;
    const int64_t own = own_process_id();
    // Only what can be listed: the rest waits for a later run.
    (void)for_each_name_in(".", [&](const char* name) {
        const int64_t maker = maker_of(name, tool);
        if (maker != 0 && maker != own && !process_exists(maker)) stale.emplace_back(name);
        if (is_lock_file_of(name, tool)) locks.emplace_back(name);
    });
    for (const std::string& name : stale) (void)remove_file(name.c_str());
    // A lock file is removed only by a run that holds it: one that a run
    // holds now stays.
    for (const std::string& name : locks) {
        FileHandle lock;
        if (take_lock(name, lock)) release_lock(name, lock);
    }
}
