// Sections read ahead on the workers: handed over in order as the loop
// would have read them, never more than the depth ahead nor past the last,
// and, where anything but plain success was met, nothing held any more.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plivanto/read_ahead.h"
#include "shared/byte_buffer.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "shared/section.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using fixtures::PrintTo;  // a case prints as its title

const SystemCalls real = platform_calls();

// What the workers did, seen through the system calls.
struct Seen {
    std::mutex mutex;
    std::map<int, std::string> open;  // descriptors open now, by name
    std::set<std::string> opened;     // every name opened
    int highest = 0;                  // the highest section number opened
};
Seen seen;

int number_in(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    return dot != nullptr ? std::atoi(dot + 1) : 0;
}

int recording_open(const char* path, int flags, mode_t mode)
{
    const int fd = real.open(path, flags, mode);
    if (fd >= 0) {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        seen.open[fd] = path;
        seen.opened.insert(path);
        seen.highest = std::max(seen.highest, number_in(path));
    }
    return fd;
}

int recording_close(int fd)
{
    {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        seen.open.erase(fd);
    }
    return real.close(fd);
}

size_t held()
{
    const std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.open.size();
}

int highest_opened()
{
    const std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.highest;
}

bool was_opened(const std::string& name)
{
    const std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.opened.contains(name);
}

// Records every descriptor, and puts the settings back afterwards. A few
// workers, whatever the processors: the tests do not depend on them.
class Recording {
public:
    Recording()
    {
        read_ahead_settings = ReadAheadSettings{true, 3};
        {
            const std::lock_guard<std::mutex> lock(seen.mutex);
            seen.open.clear();
            seen.opened.clear();
            seen.highest = 0;
        }
        calls_->open = recording_open;
        calls_->close = recording_close;
    }
    ~Recording() { read_ahead_settings = saved_; }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    SystemCalls* operator->() { return calls_.operator->(); }

private:
    ScopedCalls calls_;
    ReadAheadSettings saved_ = read_ahead_settings;
};

// Section sizes that cross the line between read whole and only opened.
std::string bytes_of(int number)
{
    const size_t sizes[] = {0, 1, 300, static_cast<size_t>(read_ahead_whole_size), static_cast<size_t>(read_ahead_whole_size) + 1, 40000};
    std::string bytes(sizes[number % 6], '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + static_cast<size_t>(number));
    return bytes;
}

std::string name_in(const ScratchDir& dir, int number)
{
    return section_file_name(dir.at("S"), number);
}

void write_set(const ScratchDir& dir, int last)
{
    for (int n = 1; n <= last; ++n) dir.write(section_file_name("S", n), bytes_of(n));
}

// The whole of what the loop is handed: the bytes read ahead, then what the
// descriptor still gives from there.
std::string handed_over(SectionAhead& section, ByteBuffer<unsigned char>& block)
{
    std::string bytes;
    if (section.already_read) bytes.assign(reinterpret_cast<const char*>(block.data()), *section.already_read);
    char rest[4096];
    for (ssize_t n; (n = read_some(section.file.fd(), rest, sizeof rest)) > 0;) bytes.append(rest, static_cast<size_t>(n));
    return bytes;
}

// Each set as the loop would read it: every section read whole ahead or
// only opened, bytes and size as on disk, in order, on few and many workers.
void hand_over_every_section(int last, unsigned workers)
{
    ScratchDir dir;
    write_set(dir, last);
    Recording recording;
    read_ahead_settings.workers = workers;
    ByteBuffer<unsigned char> block(copy_block_size);
    ReadAhead ahead(dir.at("S"));
    ahead.begin(1, last);
    for (int n = 1; n <= last; ++n) {
        SectionAhead section;
        const std::string name = name_in(dir, n);
        ASSERT_TRUE(ahead.take(n, name.c_str(), block, section)) << n;
        const std::string bytes = bytes_of(n);
        EXPECT_TRUE(section.info.regular);
        EXPECT_EQ(section.info.size, static_cast<int64_t>(bytes.size()));
        // Small sections come read whole; larger ones only opened, at their start.
        EXPECT_EQ(section.already_read.has_value(), static_cast<int64_t>(bytes.size()) <= read_ahead_whole_size);
        EXPECT_TRUE(handed_over(section, block) == bytes) << n;
        EXPECT_TRUE(section.close());
    }
    ahead.stop();
    EXPECT_EQ(held(), 0U);
}

TEST(ReadAhead, HandsOverEverySectionInOrderAsTheLoopWouldReadIt)
{
    for (const int last : {2, read_ahead_depth - 1, read_ahead_depth, read_ahead_depth + 1, 3 * read_ahead_depth + 5}) {
        for (const unsigned workers : {1U, 3U, 8U}) {
            SCOPED_TRACE(testing::Message() << last << " sections, " << workers << " workers");
            hand_over_every_section(last, workers);
        }
    }
}

TEST(ReadAhead, OpensNoSectionMoreThanItsDepthAheadNorPastTheLast)
{
    ScratchDir dir;
    const int last = 3 * read_ahead_depth;
    write_set(dir, last + 5);  // sections after the last are there, never opened
    Recording recording;
    ByteBuffer<unsigned char> block(copy_block_size);
    ReadAhead ahead(dir.at("S"));
    ahead.begin(1, last);
    for (int n = 1; n <= last; ++n) {
        SectionAhead section;
        const std::string name = name_in(dir, n);
        ASSERT_TRUE(ahead.take(n, name.c_str(), block, section));
        EXPECT_TRUE(section.close());
        // A slow loop: the workers get as far ahead as they may.
        if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_LE(highest_opened(), std::min(last, n + read_ahead_depth)) << n;
    }
    ahead.stop();
    EXPECT_EQ(highest_opened(), last);
}

// What a worker may meet that is not plain success, done to section 14 (of 300 bytes) of
// 40: on disk, or by the reads of it.
enum class ReadFault { none, short_read, error, grown };
struct Trouble {
    const char* title;
    void (*make)(const std::string& name);
    ReadFault fault = ReadFault::none;
    bool opened_ahead = true;  // whether a worker may open it at all
};

std::string troubled;  // the section's name
std::atomic<ReadFault> read_fault = ReadFault::none;

ssize_t faulty_read(int fd, void* buffer, size_t size)
{
    bool is_troubled = false;
    {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        const auto found = seen.open.find(fd);
        is_troubled = found != seen.open.end() && found->second == troubled;
    }
    if (is_troubled && read_fault == ReadFault::short_read) return real.read(fd, buffer, std::min<size_t>(size, 5));
    if (is_troubled && read_fault == ReadFault::error) {
        errno = EIO;
        return -1;
    }
    return real.read(fd, buffer, size);
}

// Section 14 as fstat saw it before it grew by a byte.
int faulty_stat(int fd, struct stat* info)
{
    const int result = real.stat_fd(fd, info);
    const std::lock_guard<std::mutex> lock(seen.mutex);
    const auto found = seen.open.find(fd);
    if (result == 0 && found != seen.open.end() && found->second == troubled && read_fault == ReadFault::grown) {
        --info->st_size;
    }
    return result;
}

class Troubled : public testing::TestWithParam<Trouble> {};

TEST_P(Troubled, IsLeftToTheLoopWithNothingHeld)
{
    const Trouble& trouble = GetParam();
    ScratchDir dir;
    write_set(dir, 40);
    troubled = name_in(dir, 14);
    trouble.make(troubled);
    read_fault = trouble.fault;
    Recording recording;
    recording->read = faulty_read;
    recording->stat_fd = faulty_stat;
    ByteBuffer<unsigned char> block(copy_block_size);
    ReadAhead ahead(dir.at("S"));
    ahead.begin(1, 40);
    for (int n = 1; n <= 40; ++n) {
        SectionAhead section;
        const std::string name = name_in(dir, n);
        const bool taken = ahead.take(n, name.c_str(), block, section);
        EXPECT_EQ(taken, n != 14) << n;
        if (!taken) {
            // Before the loop opens it itself, or asks for it, nothing is
            // open ahead any more.
            EXPECT_EQ(held(), 0U);
            continue;
        }
        EXPECT_TRUE(handed_over(section, block) == bytes_of(n)) << n;
        EXPECT_TRUE(section.close());
    }
    ahead.stop();
    EXPECT_EQ(held(), 0U);
    EXPECT_EQ(was_opened(troubled), trouble.opened_ahead);
    read_fault = ReadFault::none;
}

void replace(const std::string& name, const std::function<void()>& by)
{
    ASSERT_EQ(::unlink(name.c_str()), 0);
    by();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Troubled,
    testing::Values(
        Trouble{"missing", [](const std::string& name) { ASSERT_EQ(::unlink(name.c_str()), 0); }, ReadFault::none, false},
        Trouble{"a directory", [](const std::string& name) {
                    replace(name, [&] { ASSERT_EQ(::mkdir(name.c_str(), 0755), 0); });
                }, ReadFault::none, false},
        Trouble{"a FIFO", [](const std::string& name) {
                    replace(name, [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); });
                }, ReadFault::none, false},
        Trouble{"a link to nothing", [](const std::string& name) {
                    replace(name, [&] { ASSERT_EQ(::symlink("nowhere", name.c_str()), 0); });
                }, ReadFault::none, false},
        Trouble{"read short", [](const std::string&) {}, ReadFault::short_read},
        Trouble{"failing to read", [](const std::string&) {}, ReadFault::error},
        Trouble{"grown since it was looked at", [](const std::string&) {}, ReadFault::grown}),
    fixtures::case_name<Trouble>);

// A section read whole whose header read needs nothing more of it is
// closed on the worker; the loop is told how that went, where it closes a
// section. One the header read still reads from is handed over open.
std::string failing_close;  // the name whose close fails

int close_failing_one(int fd)
{
    std::string name;
    {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        const auto found = seen.open.find(fd);
        if (found != seen.open.end()) name = found->second;
    }
    const int result = recording_close(fd);
    if (name == failing_close) {
        errno = EIO;
        return -1;
    }
    return result;
}

TEST(ReadAhead, ClosesASectionWhoseHeaderReadNeedsNoMoreOfIt)
{
    ScratchDir dir;
    const std::string header = "KROVET;OUT.BIN;2;3;50;4d0ca3eb;2d803af5;ca1e7784\r\n";
    dir.write("S.001", header + "4567");
    dir.write("S.002", "token-to-the-end");
    dir.write("S.003", header + "89");
    failing_close = dir.at("S.003");
    Recording recording;
    recording->close = close_failing_one;
    ByteBuffer<unsigned char> block(copy_block_size);
    ReadAhead ahead(dir.at("S"));
    ahead.begin(1, 3);
    const struct {
        bool open;
        bool closed;
    } expect[] = {{false, true}, {true, true}, {false, false}};
    for (int n = 1; n <= 3; ++n) {
        SectionAhead section;
        const std::string name = name_in(dir, n);
        ASSERT_TRUE(ahead.take(n, name.c_str(), block, section)) << n;
        EXPECT_EQ(section.file.is_open(), expect[n - 1].open) << n;
        EXPECT_EQ(section.closed.has_value(), !expect[n - 1].open) << n;
        EXPECT_EQ(section.close(), expect[n - 1].closed) << n;
    }
    ahead.stop();
    EXPECT_EQ(held(), 0U);
}

TEST(ReadAhead, NothingIsReadAheadWhenTurnedOffOrForASingleSection)
{
    ScratchDir dir;
    write_set(dir, 5);
    for (const bool on : {false, true}) {
        Recording recording;
        read_ahead_settings.on = on;
        ByteBuffer<unsigned char> block(copy_block_size);
        ReadAhead ahead(dir.at("S"));
        ahead.begin(on ? 5 : 1, 5);  // on: from the last section, the only one left
        SectionAhead section;
        const std::string name = name_in(dir, 5);
        EXPECT_FALSE(ahead.take(5, name.c_str(), block, section));
        EXPECT_FALSE(section.file.is_open());
        EXPECT_EQ(highest_opened(), 0);
    }
}

TEST(ReadAhead, StoppingClosesWhatIsHeld)
{
    ScratchDir dir;
    write_set(dir, 60);
    Recording recording;
    ByteBuffer<unsigned char> block(copy_block_size);
    {
        ReadAhead ahead(dir.at("S"));
        ahead.begin(1, 60);
        SectionAhead section;
        const std::string name = name_in(dir, 1);
        ASSERT_TRUE(ahead.take(1, name.c_str(), block, section));
        EXPECT_TRUE(section.close());
        // The sections after it, held ahead: those too large to read whole.
        for (int k = 0; k < 1000 && held() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GT(held(), 0U);
    }
    EXPECT_EQ(held(), 0U);
    EXPECT_LE(highest_opened(), 1 + read_ahead_depth);
}

}  // namespace
