// The search for sections by their headers, in this process: what it
// opens and reads of each file, and the rebuild it serves with sections
// read ahead and without.
#include "plivanto/section_search.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plivanto/plivanto.h"
#include "plivanto/read_ahead.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;

const SystemCalls real = platform_calls();

// What the calls showed: how often each name was opened, and how many
// bytes were read of it.
struct Seen {
    std::map<int, std::string> names;
    std::map<std::string, int> opens;
    std::map<std::string, long long> bytes_read;
};
Seen seen;
std::mutex seen_mutex;

int watched_open(const char* path, int flags, mode_t mode)
{
    const int fd = real.open(path, flags, mode);
    const std::lock_guard<std::mutex> lock(seen_mutex);
    ++seen.opens[fs::path(path).filename().string()];
    if (fd >= 0) seen.names[fd] = fs::path(path).filename().string();
    return fd;
}

void count_read(int fd, ssize_t n)
{
    const std::lock_guard<std::mutex> lock(seen_mutex);
    if (n > 0 && seen.names.count(fd) != 0) seen.bytes_read[seen.names[fd]] += n;
}

ssize_t watched_read(int fd, void* buffer, size_t size)
{
    const ssize_t n = real.read(fd, buffer, size);
    count_read(fd, n);
    return n;
}

ssize_t watched_pread(int fd, void* buffer, size_t size, off_t offset)
{
    const ssize_t n = real.pread(fd, buffer, size, offset);
    count_read(fd, n);
    return n;
}

int watched_close(int fd)
{
    {
        const std::lock_guard<std::mutex> lock(seen_mutex);
        seen.names.erase(fd);
    }
    return real.close(fd);
}

void watch(ScopedCalls& calls)
{
    seen = Seen{};
    calls->open = watched_open;
    calls->read = watched_read;
    calls->pread = watched_pread;
    calls->close = watched_close;
}

const std::string text = fixtures::random_bytes(4000, 5);

// A.001 ... A.004 of `text`, naming OUT.BIN, with check values.
void write_set(const ScratchDir& dir)
{
    fixtures::write_checked_sections(dir, "A", "OUT.BIN", text, 4);
}

SetHeader set_of_four()
{
    SetHeader set;
    set.name = "OUT.BIN";
    set.has_last = true;
    set.last = 4;
    set.checked = true;
    return set;
}

// A link, a FIFO and a folder among the candidates are never opened (a
// FIFO would be waited on, a link could lead anywhere): only the regular
// file serves, though the link names a section 3 too.
TEST(SectionSearch, NothingButARegularFileIsOpened)
{
    SKIP_UNDER_WINE("links and FIFOs");
    ScratchDir dir;
    write_set(dir);
    dir.make_dir("kept");
    fs::copy_file(dir.at("A.003"), dir.at("kept/A.003"));
    fs::rename(dir.at("A.003"), dir.at("A_003"));
    fs::create_symlink("kept/A.003", dir.at("link.003"));
    ASSERT_EQ(::mkfifo(dir.at("fifo.003").c_str(), 0600), 0);
    dir.make_dir("folder.003");

    ScopedCalls calls;
    watch(calls);
    const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "A.001"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(fixtures::processing("A_003")), std::string::npos) << run.out;
    EXPECT_EQ(dir.read("OUT.BIN"), text);
    for (const char* never : {"link.003", "fifo.003", "folder.003", "kept"}) {
        EXPECT_EQ(seen.opens.count(never), 0U) << never;
    }
}

// Each file is looked at once, however often its folder or itself is
// named, and of a file that is no section only the first block is read.
TEST(SectionSearch, EachFileIsLookedAtOnceAndOnlyItsFirstBlockRead)
{
    ScratchDir dir;
    write_set(dir);
    fs::rename(dir.at("A.002"), dir.at("A (1).002"));
    dir.write("big.bin", std::string(1 << 20, 'x'));
    dir.write("other.txt", "KROVET;OTHER.BIN;2;4;40\r\n" + std::string(100000, 'y'));

    ScopedCalls calls;
    watch(calls);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    search_settings.paths = {".", dir.path(), "big.bin", "A (1).002"};
    SectionSearch search("A", set_of_four());
    const std::vector<std::string> found = search.candidates(2);
    const std::vector<std::string> none = search.candidates(3);
    search_settings = SearchSettings{};
    ASSERT_EQ(::chdir(cwd), 0);

    EXPECT_EQ(found, std::vector<std::string>{"A (1).002"});
    EXPECT_TRUE(none.empty());
    for (const char* name : {"A (1).002", "big.bin", "other.txt"}) {
        EXPECT_EQ(seen.opens[name], 1) << name;
        EXPECT_LE(seen.bytes_read[name], 4096) << name;
    }
    // The set's own sections are read under their own names, not searched.
    EXPECT_EQ(seen.opens.count("A.001"), 0U);
}

// Sections read ahead and read on the loop alone: the renamed ones are
// found either way, the same report printed and the same file rebuilt.
TEST(SectionSearch, FoundSectionsServeWithAndWithoutReadingAhead)
{
    const std::string large = fixtures::random_bytes(60 * 300, 9);
    std::string reports[2];
    for (const bool ahead : {true, false}) {
        ScratchDir dir;
        fixtures::write_checked_sections(dir, "A", "OUT.BIN", large, 60);
        fs::rename(dir.at("A.005"), dir.at("A (1).005"));
        fs::rename(dir.at("A.033"), dir.at("a.033"));
        fs::rename(dir.at("A.034"), dir.at("attachment-34.bin"));
        fs::rename(dir.at("A.060"), dir.at("A.060.part"));
        const ReadAheadSettings saved = read_ahead_settings;
        read_ahead_settings.on = ahead;
        read_ahead_settings.workers = 3;
        const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "A.001"});
        read_ahead_settings = saved;
        EXPECT_EQ(run.status, 0) << ahead << run.out;
        for (const char* name : {"A (1).005", "a.033", "attachment-34.bin", "A.060.part"}) {
            EXPECT_NE(run.out.find(fixtures::processing(name)), std::string::npos) << ahead << name;
        }
        EXPECT_EQ(dir.read("OUT.BIN"), large) << ahead;
        reports[ahead ? 0 : 1] = run.out;
    }
    EXPECT_EQ(reports[0], reports[1]);
}

}  // namespace
