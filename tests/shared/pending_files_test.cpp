// Files that take their names only when whole: a commit of many that fails
// midway puts back what stood under the names, and temporaries a killed
// run left behind are cleared by the next.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"

namespace {

const SystemCalls real = platform_calls();
const char* refused_target = "";  // the final name a rename may not take

int rename_refusing(const char* from, const char* to)
{
    // Only the new file's rename: the older one may step aside and back.
    if (std::strcmp(to, refused_target) == 0 && std::strncmp(from, ".test-", 6) == 0 &&
        std::strstr(from, "-old-") == nullptr) {
        errno = EPERM;
        return -1;
    }
    return real.rename(from, to);
}

// Runs `body` in `dir` as the current directory.
template <typename Body>
void inside(const ScratchDir& dir, Body body)
{
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    body();
    ASSERT_EQ(::chdir(cwd), 0);
}

void write_pending(PendingFiles& pending, const std::string& final, const std::string& bytes)
{
    const std::string temporary = pending.add(final);
    FileHandle file = create_new(temporary.c_str());
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(write_all(file.fd(), bytes.data(), bytes.size()));
    ASSERT_TRUE(file.close());
}

TEST(PendingFiles, ACommitThatFailsMidwayPutsTheOlderFilesBack)
{
    for (const char* refused : {"A.001", "A.002", "A.003"}) {
        ScratchDir dir;
        for (const char* name : {"A.001", "A.002", "A.003"}) dir.write(name, std::string("old ") + name);
        refused_target = refused;
        ScopedCalls calls;
        calls->rename = rename_refusing;
        inside(dir, [&] {
            PendingFiles pending("test");
            for (const char* name : {"A.001", "A.002", "A.003"}) write_pending(pending, name, std::string("new ") + name);
            EXPECT_THROW(pending.commit_all(), Failure);
        });
        for (const char* name : {"A.001", "A.002", "A.003"}) EXPECT_EQ(dir.read(name), std::string("old ") + name) << refused;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.001", "A.002", "A.003"})) << refused;
    }
}

TEST(PendingFiles, AWholeCommitReplacesAndLeavesNothingElse)
{
    ScratchDir dir;
    dir.write("A.002", "old");
    inside(dir, [&] {
        PendingFiles pending("test");
        write_pending(pending, "A.001", "one");
        write_pending(pending, "A.002", "two");
        pending.commit_all();
    });
    EXPECT_EQ(dir.read("A.001"), "one");
    EXPECT_EQ(dir.read("A.002"), "two");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.001", "A.002"}));
}

// A file written again under a name already pending, the first discarded:
// the commit places the second alone; scratch files take no name at all.
TEST(PendingFiles, ACommitPassesOverDiscardedAndScratchFiles)
{
    ScratchDir dir;
    dir.write("A.001", "old");
    inside(dir, [&] {
        PendingFiles pending("test");
        write_pending(pending, "A.001", "first try");
        const std::string scratch = pending.add_scratch();
        FileHandle file = create_new(scratch.c_str());
        ASSERT_TRUE(file.is_open() && file.close());
        const std::string kept = pending.add_scratch();
        file = create_new(kept.c_str());
        ASSERT_TRUE(file.is_open() && file.close());
        write_pending(pending, "A.001", "second try");
        EXPECT_EQ(pending.size(), 4u);
        EXPECT_EQ(pending.temporary(1), scratch);
        EXPECT_TRUE(pending.discard(0));
        EXPECT_TRUE(pending.discard(1));
        EXPECT_TRUE(pending.discard(1));  // already gone
        pending.commit_all();
    });
    EXPECT_EQ(dir.read("A.001"), "second try");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"A.001"});
}

// A temporary that cannot be removed stays pending, for the end of the run.
TEST(PendingFiles, ADiscardThatCannotRemoveTheFileSaysSo)
{
    ScratchDir dir;
    inside(dir, [&] {
        PendingFiles pending("test");
        write_pending(pending, "A.001", "bytes");
        {
            ScopedCalls calls;
            calls->unlink = [](const char*) {
                errno = EACCES;
                return -1;
            };
            EXPECT_FALSE(pending.discard(0));
        }
        EXPECT_EQ(dir.names().size(), 1u);
    });
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(PendingFiles, WhatIsDroppedUncommittedLeavesNoTrace)
{
    ScratchDir dir;
    dir.write("OUT", "as it was");
    inside(dir, [&] {
        PendingFiles pending("test");
        write_pending(pending, "OUT", "half");
        write_pending(pending, "OTHER", "whole");
        EXPECT_TRUE(pending.commit(1));
    });
    EXPECT_EQ(dir.read("OUT"), "as it was");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"OTHER", "OUT"}));
}

// ---- a commit replaces the whole set ----

std::map<std::string, std::string> contents_of(const ScratchDir& dir)
{
    std::map<std::string, std::string> found;
    for (const std::string& name : dir.names()) found[name] = dir.read(name);
    return found;
}

// Sections 1 to 2 and recovery section 1 of a new cut of A: the older set's
// later sections of any spelling and its other recovery sections go; what
// is no file of the set stays, and so does a directory.
const std::vector<std::string> older_set = {"A.001", "A.002", "A.003", "A.0009", "A.R01", "A.R02", "A.R100"};
const std::vector<std::string> not_of_the_set = {"A.BIN", "A.R7",  "A.R007", "A.003.txt", "A.R", "A.",
                                                 "AB.004", "B.R03", "a.004",  "A.12x"};

TEST(OlderFilesOfSet, AreTheLaterSectionsAndTheRecoverySectionsNotWritten)
{
    ScratchDir dir;
    for (const auto* names : {&older_set, &not_of_the_set}) {
        for (const std::string& name : *names) dir.write(name, "x");
    }
    dir.make_dir("A.004");
    std::vector<std::string> older;
    inside(dir, [&] { older = older_files_of_set("A", 2, 1); });
    std::sort(older.begin(), older.end());
    EXPECT_EQ(older, (std::vector<std::string>{"A.0009", "A.003", "A.R02", "A.R100"}));
    inside(dir, [&] { older = older_files_of_set("A", 9, 2); });
    std::sort(older.begin(), older.end());
    EXPECT_EQ(older, std::vector<std::string>{"A.R100"});
}

// Where the directory cannot be listed, the names written from there on
// are looked at, as far as they run.
TEST(OlderFilesOfSet, AreLookedForByNameWhereTheDirectoryCannotBeListed)
{
    ScratchDir dir;
    for (const char* name : {"A.001", "A.002", "A.003", "A.004", "A.006", "A.R01", "A.R02", "A.R03"}) dir.write(name, "x");
    ScopedCalls calls;
    calls->opendir = [](const char*) -> DIR* {
        errno = EACCES;
        return nullptr;
    };
    std::vector<std::string> older;
    inside(dir, [&] { older = older_files_of_set("A", 2, 1); });
    EXPECT_EQ(older, (std::vector<std::string>{"A.003", "A.004", "A.R02", "A.R03"}));
}


// Commits, where a rename of `refused` ("" for none) fails: then the
// commit must fail.
void commit_refused_at(PendingFiles& pending, const char* refused)
{
    if (*refused != '\0') {
        EXPECT_THROW(pending.commit_all(), Failure);
    } else {
        pending.commit_all();
    }
}

TEST(PendingFiles, ACommitReplacingASetRemovesItsOlderFilesOrPutsThemAllBack)
{
    for (const char* refused : {"", "A.001", "A.002", "A.R01"}) {
        ScratchDir dir;
        for (const auto* names : {&older_set, &not_of_the_set}) {
            for (const std::string& name : *names) dir.write(name, "old " + name);
        }
        const std::map<std::string, std::string> before = contents_of(dir);
        refused_target = refused;
        ScopedCalls calls;
        calls->rename = rename_refusing;
        inside(dir, [&] {
            PendingFiles pending("test");
            for (const char* name : {"A.001", "A.002", "A.R01"}) write_pending(pending, name, std::string("new ") + name);
            pending.replace_set("A", 2, 1);
            commit_refused_at(pending, refused);
        });
        if (*refused != '\0') {
            EXPECT_EQ(contents_of(dir), before) << refused;
            continue;
        }
        std::map<std::string, std::string> expected;
        for (const std::string& name : not_of_the_set) expected[name] = "old " + name;
        for (const char* name : {"A.001", "A.002", "A.R01"}) expected[name] = std::string("new ") + name;
        EXPECT_EQ(contents_of(dir), expected);
    }
}

// What stood under a name, kept under another: it takes that name only
// once every file has its own, and comes back should any step fail.
TEST(PendingFiles, AFileKeptTakesItsOtherNameOnlyWhenTheCommitIsWhole)
{
    const auto rename_refusing_kept = [](const char* from, const char* to) {
        if (std::strcmp(to, refused_target) == 0 && std::strstr(to, ".damaged") != nullptr) {
            errno = EPERM;
            return -1;
        }
        return rename_refusing(from, to);
    };
    for (const char* refused : {"", "A.001", "A.002", "A.001.damaged", "A.002.damaged"}) {
        ScratchDir dir;
        for (const char* name : {"A.001", "A.002", "A.003"}) dir.write(name, std::string("old ") + name);
        const std::map<std::string, std::string> before = contents_of(dir);
        refused_target = refused;
        ScopedCalls calls;
        calls->rename = rename_refusing_kept;
        inside(dir, [&] {
            PendingFiles pending("test");
            for (const char* name : {"A.001", "A.002"}) {
                write_pending(pending, name, std::string("new ") + name);
                pending.keep_replaced(pending.size() - 1, std::string(name) + ".damaged");
            }
            commit_refused_at(pending, refused);
        });
        if (*refused != '\0') {
            EXPECT_EQ(contents_of(dir), before) << refused;
            continue;
        }
        EXPECT_EQ(contents_of(dir), (std::map<std::string, std::string>{{"A.001", "new A.001"},
                                                                         {"A.001.damaged", "old A.001"},
                                                                         {"A.002", "new A.002"},
                                                                         {"A.002.damaged", "old A.002"},
                                                                         {"A.003", "old A.003"}}));
    }
}

// ---- one run at a time for a name ----

// True when the lock file under `name` is held by some run.
bool is_held(const ScratchDir& dir, const std::string& name)
{
    const int fd = ::open(dir.at(name).c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST(Hold, OneRunAtATimeHoldsAName)
{
    ScratchDir dir;
    const std::string lock = lock_file_for("test", "A");
    EXPECT_TRUE(lock.starts_with(".test-") && lock.size() == 14) << lock;
    EXPECT_NE(lock, lock_file_for("test", "B"));
    inside(dir, [&] {
        PendingFiles first("test");
        PendingFiles second("test");
        ASSERT_TRUE(first.hold("A"));
        EXPECT_TRUE(is_held(dir, lock));
        EXPECT_FALSE(second.hold("A"));
        EXPECT_TRUE(second.hold("B"));
        first.let_go();
        EXPECT_FALSE(dir.exists(lock));
        EXPECT_TRUE(first.hold("A"));
        // Dropped, each lets go.
    });
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// What a killed run left under the name is taken over. So is a file made
// anew under the name by another run while this one was taking the lock on
// the one it had opened, or the file another run made when the one found
// held was let go and removed meanwhile: the lock held is always on the
// file under the name.
enum class Meanwhile { nothing, made_anew, let_go };

TEST(Hold, IsTakenOnTheFileThatStandsUnderTheName)
{
    for (const Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::made_anew, Meanwhile::let_go}) {
        ScratchDir dir;
        const std::string lock = lock_file_for("test", "A");
        dir.write(lock, "");
        static std::string lock_path;
        static Meanwhile once;
        static int other = -1;  // the other run's hold
        lock_path = dir.at(lock);
        once = meanwhile;
        ScopedCalls calls;
        calls->flock = [](int fd, int operation) {
            if (once == Meanwhile::let_go) {
                // Another run takes it now, then lets go of it: it is removed
                // while still held.
                other = ::open(lock_path.c_str(), O_RDONLY);
                if (other < 0 || ::flock(other, LOCK_EX | LOCK_NB) != 0) return -1;
                const int result = real.flock(fd, operation);
                if (::unlink(lock_path.c_str()) != 0) return -1;
                once = Meanwhile::nothing;
                return result;
            }
            if (once == Meanwhile::made_anew) {
                // Another run let go of it, and a third made it anew.
                once = Meanwhile::nothing;
                if (::unlink(lock_path.c_str()) != 0) return -1;
                const int made = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (made < 0 || ::close(made) != 0) return -1;
            }
            return real.flock(fd, operation);
        };
        const int label = static_cast<int>(meanwhile);
        inside(dir, [&] {
            PendingFiles pending("test");
            ASSERT_TRUE(pending.hold("A")) << label;
            EXPECT_TRUE(is_held(dir, lock)) << label;
        });
        if (other >= 0) ::close(other);
        other = -1;
        EXPECT_EQ(dir.names(), std::vector<std::string>{}) << label;
    }
}

// A lock file is cleared by the next run only when no run holds it.
TEST(StaleTemporaries, LockFilesNoRunHoldsAreRemoved)
{
    ScratchDir dir;
    const std::string held = lock_file_for("test", "HELD");
    const std::string left = lock_file_for("test", "LEFT");
    dir.write(left, "");
    dir.write(".test-0000000g", "");  // no lock file's name
    inside(dir, [&] {
        PendingFiles holder("test");
        ASSERT_TRUE(holder.hold("HELD"));
        remove_stale_temporaries("test");
        std::vector<std::string> kept{held, ".test-0000000g"};
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(dir.names(), kept);
        EXPECT_TRUE(is_held(dir, held));
    });
}

// The temporary of a held name is the lock file's name and the process's
// number; those a killed run left, beside the lock file it could not
// remove, are removed first.
TEST(Hold, TemporariesOfTheNameThatAKilledRunLeftGo)
{
    ScratchDir dir;
    const std::string lock = lock_file_for("test", "OUT");
    for (const std::string& name : {lock, lock + ".2147483646", lock + "." + std::to_string(::getpid()), lock + ".x"}) {
        dir.write(name, "left");
    }
    inside(dir, [&] {
        PendingFiles pending("test");
        ASSERT_TRUE(pending.hold("OUT"));
        const std::string temporary = pending.add_held("OUT");
        EXPECT_EQ(temporary, lock + "." + std::to_string(::getpid()));
        EXPECT_EQ(dir.names(), (std::vector<std::string>{lock, lock + ".x"}));
        FileHandle file = create_new(temporary.c_str());
        ASSERT_TRUE(file.is_open() && file.close());
        EXPECT_TRUE(pending.commit(0));
    });
    EXPECT_EQ(dir.names(), (std::vector<std::string>{lock + ".x", "OUT"}));
}

TEST(StaleTemporaries, ThoseOfRunsThatNoLongerExistAreRemoved)
{
    ScratchDir dir;
    // No process has a number this high; process 1 always runs.
    for (const char* name : {".test-2147483646-0", ".test-1-0", ".test-2147483646-old-0", ".other-2147483646-0",
                             "kept.test-2147483646-0"}) {
        dir.write(name, "x");
    }
    inside(dir, [] { remove_stale_temporaries("test"); });
    EXPECT_EQ(dir.names(), (std::vector<std::string>{".other-2147483646-0", ".test-1-0", ".test-2147483646-old-0",
                                                     "kept.test-2147483646-0"}));
}

}  // namespace
