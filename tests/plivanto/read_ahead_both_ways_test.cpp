// Every set rebuilt twice in-process, its sections read ahead and read on
// the loop's thread alone: both runs must end with the same status, print
// the same bytes and leave the same files, on the sets where reading ahead
// could make a difference.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plivanto/plivanto.h"
#include "plivanto/read_ahead.h"
#include "shared/section.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::PrintTo;  // a case prints as its title

const SystemCalls real = platform_calls();

// ---- what the calls of a run show, and the faults they are given ----

struct Watch {
    std::map<int, std::string> names;       // open descriptors, by name as opened
    std::set<std::string> opened_elsewhere;  // names opened on another thread than the run's
    std::set<std::string> not_regular_elsewhere;  // those of them that were no regular file
    std::thread::id loop;
    // Faults, by the name a section is opened as.
    std::string short_read;      // read 20 bytes at a time
    std::string read_error;      // every read fails
    std::string no_descriptors;  // opening fails for want of descriptors
    std::string looks_larger;    // fstat says 5 bytes more than there are
    // When this name's descriptor is closed, `replacement` takes the name
    // `replaced`, once. Beyond the depth, that is before either run can
    // have opened `replaced`.
    std::string closed;
    std::string replaced;
    std::string replacement;
};
Watch watch;
std::mutex watch_mutex;

std::string name_of(int fd)
{
    const std::lock_guard<std::mutex> lock(watch_mutex);
    const auto found = watch.names.find(fd);
    return found != watch.names.end() ? found->second : std::string();
}

bool is(const std::string& name, const std::string& fault)
{
    return !fault.empty() && name == fault;
}

int watched_open(const char* path, int flags, mode_t mode)
{
    if (is(path, watch.no_descriptors)) {
        errno = EMFILE;
        return -1;
    }
    const int fd = real.open(path, flags, mode);
    struct stat info {};
    const bool not_regular = fd >= 0 && (real.stat_fd(fd, &info) != 0 || !S_ISREG(info.st_mode));
    const std::lock_guard<std::mutex> lock(watch_mutex);
    if (fd >= 0) watch.names[fd] = path;
    if (std::this_thread::get_id() != watch.loop) {
        watch.opened_elsewhere.insert(path);
        if (not_regular) watch.not_regular_elsewhere.insert(path);
    }
    return fd;
}

// A worker may close a section read whole: the replacement is made under
// the lock, once.
int watched_close(int fd)
{
    const std::lock_guard<std::mutex> lock(watch_mutex);
    const auto found = watch.names.find(fd);
    const bool replaces = found != watch.names.end() && is(found->second, watch.closed);
    if (found != watch.names.end()) watch.names.erase(found);
    const int result = real.close(fd);
    if (replaces) {
        watch.closed.clear();
        if (real.rename(watch.replacement.c_str(), watch.replaced.c_str()) != 0) return -1;
    }
    return result;
}

ssize_t watched_read(int fd, void* buffer, size_t size)
{
    const std::string name = name_of(fd);
    if (is(name, watch.read_error)) {
        errno = EIO;
        return -1;
    }
    return real.read(fd, buffer, is(name, watch.short_read) ? std::min<size_t>(size, 20) : size);
}

int watched_stat(int fd, struct stat* info)
{
    const int result = real.stat_fd(fd, info);
    if (result == 0 && is(name_of(fd), watch.looks_larger)) info->st_size += 5;
    return result;
}

// ---- the sets ----

struct Case {
    const char* title;
    int sections = 40;
    size_t payload = 300;  // bytes a section
    // Done to the set after it is written, in its directory.
    std::function<void(const ScratchDir&)> harm = {};
    std::string input = {};  // typed at the prompts; empty: the end of the input at once
    bool checked = true;     // the sections carry check values
    int status = 0;          // how both runs end
};

std::string data_for(const Case& c)
{
    std::string data(static_cast<size_t>(c.sections) * c.payload - c.payload / 3, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 131 + k / 977);
    return data;
}

std::string name(int number)
{
    return section_file_name("A", number);
}

struct Outcome {
    int status = -1;
    std::string out;
    std::map<std::string, std::string> files;
    std::set<std::string> opened_elsewhere;
    std::set<std::string> not_regular_elsewhere;
};

Outcome rebuild(const Case& c, bool ahead)
{
    ScratchDir dir;
    if (c.checked) {
        fixtures::write_checked_sections(dir, "A", "OUT.BIN", data_for(c), c.sections);
    } else {
        fixtures::write_sections(dir, "A", "OUT.BIN", data_for(c), c.sections);
    }
    {
        const std::lock_guard<std::mutex> lock(watch_mutex);
        watch = Watch{};
        watch.loop = std::this_thread::get_id();
    }
    if (c.harm) c.harm(dir);
    const ScratchDir console;
    console.write("typed", c.input);
    EXPECT_NE(std::freopen(console.at("typed").c_str(), "r", stdin), nullptr);
    const ReadAheadSettings saved = read_ahead_settings;
    read_ahead_settings.on = ahead;
    read_ahead_settings.workers = 3;  // whatever the processors
    const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "A.001"}, [](const std::function<int()>& body) {
        ScopedCalls calls;
        calls->open = watched_open;
        calls->close = watched_close;
        calls->read = watched_read;
        calls->stat_fd = watched_stat;
        return body();
    });
    read_ahead_settings = saved;
    EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    Outcome outcome;
    outcome.status = run.status;
    outcome.out = run.out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string relative = fs::relative(entry.path(), dir.path()).string();
        outcome.files[relative] = entry.is_regular_file() ? dir.read(relative) : "(not a file)";
    }
    const std::lock_guard<std::mutex> lock(watch_mutex);
    outcome.opened_elsewhere = watch.opened_elsewhere;
    outcome.not_regular_elsewhere = watch.not_regular_elsewhere;
    return outcome;
}

// Another cut of other bytes, under the same names: its sections are
// foreign to the set.
void write_other_cut(const ScratchDir& dir, const std::string& base, int sections)
{
    fixtures::write_checked_sections(dir, base, "OUT.BIN", std::string(static_cast<size_t>(sections) * 300, 'o'), sections);
}

void move_away(const ScratchDir& dir, int number)
{
    dir.make_dir("away");
    fs::rename(dir.at(name(number)), dir.at("away/" + name(number)));
}

const Case cases[] = {
    {.title = "one section", .sections = 1},
    {.title = "two sections", .sections = 2},
    {.title = "one fewer than the depth", .sections = read_ahead_depth - 1},
    {.title = "as many as the depth", .sections = read_ahead_depth},
    {.title = "one more than the depth", .sections = read_ahead_depth + 1},
    {.title = "many", .sections = 10 * read_ahead_depth + 7},
    {.title = "sections larger than those read whole", .sections = 12,
     .payload = static_cast<size_t>(read_ahead_whole_size) + 4000},
    {.title = "sections about as large as those read whole", .sections = 12,
     .payload = static_cast<size_t>(read_ahead_whole_size) - 40},
    {.title = "no check values", .checked = false},
    {.title = "no check values, a later header moving the last section",
     .harm = [](const ScratchDir& dir) { dir.write(name(3), fixtures::section("OUT.BIN", 3, 20, "three")); },
     .checked = false},
    {.title = "no check values, a later header moving the last section down",
     .harm = [](const ScratchDir& dir) { dir.write(name(3), fixtures::section("OUT.BIN", 3, 5, "three")); },
     .checked = false},
    {.title = "no check values, a later header moving the last section up past what was read ahead",
     .sections = 8,
     .harm = [](const ScratchDir& dir) {
         for (int n = 9; n <= 12; ++n) dir.write(name(n), fixtures::section("OUT.BIN", n, 12, "more"));
         dir.write(name(3), fixtures::section("OUT.BIN", 3, 12, "three"));
     },
     .checked = false},
    // Later headers of fewer than five fields: the offset before holds.
    {.title = "no check values, a later header without field 5",
     .harm = [](const ScratchDir& dir) { dir.write(name(7), "KROVET;OUT.BIN;7;40\r\n" + std::string(300, 'x')); },
     .checked = false},
    {.title = "no check values, a later header of two fields",
     .harm = [](const ScratchDir& dir) { dir.write(name(7), "KROVET;OUT.BIN\r\n" + std::string(300, 'x')); },
     .checked = false},
    // A header of krovet's amid plain ones: the run starts over, and the
    // first header is judged by the others.
    {.title = "no check values but one header of krovet's in the middle",
     .harm =
         [](const ScratchDir& dir) {
             const ScratchDir checked;
             fixtures::write_checked_sections(checked, "A", "OUT.BIN", data_for(Case{"", 40}), 40);
             dir.write(name(20), checked.read(name(20)));
         },
     .checked = false,
     .status = 1},
    {.title = "a first header of krovet's that reads as another splitter's",
     .harm = [](const ScratchDir& dir) { fixtures::strip_checks(dir, name(1)); },
     .status = 1},
    {.title = "a first header that reads as another splitter's, recovery sections beside it",
     .harm =
         [](const ScratchDir& dir) {
             for (int n = 1; n <= 40; ++n) fs::remove(dir.at(name(n)));
             dir.write("A.BIN", data_for(Case{"", 40}));
             ASSERT_EQ(run_krovet(dir, {"-r", "2", "A.BIN", "1000"}).status, 0);
             fs::remove(dir.at("A.BIN"));
             fixtures::strip_checks(dir, name(1));
         }},
    {.title = "a missing section, the input at its end",
     .harm = [](const ScratchDir& dir) { fs::remove(dir.at(name(17))); },
     .status = 1},
    {.title = "a missing section, nothing typed",
     .harm = [](const ScratchDir& dir) { fs::remove(dir.at(name(17))); },
     .input = "\n",
     .status = 1},
    {.title = "a missing section, its path typed",
     .harm = [](const ScratchDir& dir) { move_away(dir, 17); },
     .input = "away/A.017\n"},
    {.title = "two missing sections, both paths typed",
     .harm =
         [](const ScratchDir& dir) {
             move_away(dir, 5);
             fs::rename(dir.at(name(6)), dir.at("away/" + name(6)));
         },
     .input = "away/A.005\naway/A.006\n"},
    {.title = "a damaged section",
     .harm =
         [](const ScratchDir& dir) {
             std::string bytes = dir.read(name(12));
             bytes[bytes.size() - 3] ^= 0x20;
             dir.write(name(12), bytes);
         },
     .status = 1},
    {.title = "a foreign section",
     .harm =
         [](const ScratchDir& dir) {
             write_other_cut(dir, "B", 40);
             fs::rename(dir.at("B.015"), dir.at(name(15)));
         },
     .status = 1},
    {.title = "a section cut short",
     .harm =
         [](const ScratchDir& dir) {
             const std::string bytes = dir.read(name(9));
             dir.write(name(9), bytes.substr(0, bytes.size() - 30));
         },
     .status = 1},
    {.title = "a directory for a section",
     .harm =
         [](const ScratchDir& dir) {
             fs::remove(dir.at(name(20)));
             dir.make_dir(name(20));
         },
     .status = 1},
    {.title = "a FIFO for a section",
     .harm =
         [](const ScratchDir& dir) {
             fs::remove(dir.at(name(20)));
             ASSERT_EQ(::mkfifo(dir.at(name(20)).c_str(), 0644), 0);
         },
     .status = 1},
    {.title = "a section read short", .harm = [](const ScratchDir&) { watch.short_read = name(18); }},
    {.title = "a section that cannot be read",
     .harm = [](const ScratchDir&) { watch.read_error = name(22); },
     .status = 1},
    {.title = "no descriptor left for a section",
     .harm = [](const ScratchDir&) { watch.no_descriptors = name(23); },
     .status = 1},
    {.title = "a section that changes size",
     .harm = [](const ScratchDir&) { watch.looks_larger = name(21); },
     .status = 1},
    // Beyond the depth no name is opened yet: a section replaced there
    // once section 2 is done is read as it is then, either way.
    {.title = "a name replaced by another file after section 2",
     .sections = 2 * read_ahead_depth,
     .harm =
         [](const ScratchDir& dir) {
             write_other_cut(dir, "B", 2 * read_ahead_depth);
             watch.closed = name(2);
             watch.replaced = name(3 + read_ahead_depth);
             watch.replacement = section_file_name("B", 3 + read_ahead_depth);
         },
     .status = 1},
    {.title = "sections of another cut after the last",
     .harm =
         [](const ScratchDir& dir) {
             write_other_cut(dir, "B", 45);
             for (int n = 41; n <= 45; ++n) fs::rename(dir.at(section_file_name("B", n)), dir.at(name(n)));
         }},
};

class BothWays : public testing::TestWithParam<Case> {};

TEST_P(BothWays, EndTheSame)
{
    const Case& c = GetParam();
    const Outcome plain = rebuild(c, false);
    const Outcome ahead = rebuild(c, true);
    EXPECT_EQ(plain.status, c.status) << plain.out;
    EXPECT_EQ(ahead.status, plain.status);
    EXPECT_EQ(ahead.out, plain.out);
    EXPECT_EQ(ahead.files, plain.files);
    EXPECT_TRUE(plain.opened_elsewhere.empty());
    // Read ahead wherever there is more than one section, with check values
    // or without, and never what is no regular file, nor past the last
    // section.
    const bool reads_ahead = c.sections > 1;
    EXPECT_EQ(!ahead.opened_elsewhere.empty(), reads_ahead) << testing::PrintToString(ahead.opened_elsewhere);
    EXPECT_TRUE(ahead.not_regular_elsewhere.empty()) << testing::PrintToString(ahead.not_regular_elsewhere);
    for (const std::string& opened : ahead.opened_elsewhere) {
        EXPECT_LE(std::stoi(opened.substr(opened.find('.') + 1)), c.sections) << opened;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, BothWays, testing::ValuesIn(cases), fixtures::case_name<Case>);

}  // namespace
