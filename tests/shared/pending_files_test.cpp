// Files that take their names only when whole: a commit of many that fails
// midway puts back what stood under the names, and temporaries a killed
// run left behind are cleared by the next.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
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
