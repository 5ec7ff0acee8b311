// The POSIX platform: its system-call table and everything else platform.h
// asks for. The fast paths are chosen by the features the build found
// (PLIVANTO_HAVE_..., see CMakeLists.txt), never by the system's name.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#ifdef PLIVANTO_HAVE_FSTATFS
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/copy_engine.h"
#include "shared/platform.h"
#include "shared/system_calls.h"

namespace {

[[maybe_unused]] ssize_t unsupported()
{
    errno = ENOSYS;
    return -1;
}

FileId id_of(const struct stat& info)
{
    return FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

SystemCalls platform_calls()
{
    SystemCalls calls{};
    calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    calls.close = ::close;
    calls.read = ::read;
    calls.pread = ::pread;
    calls.write = ::write;
    calls.pwrite = ::pwrite;
    calls.seek = ::lseek;
    calls.stat_fd = ::fstat;
    calls.stat_link = ::lstat;  // a link itself, not what it names
    calls.stat_path = ::stat;
    calls.truncate = ::ftruncate;
    calls.identify = [](int fd, FileId& id) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return false;
        id = id_of(info);
        return true;
    };
    calls.identify_path = [](const char* path, FileId& id) {
        struct stat info {};
        if (::stat(path, &info) != 0) return false;
        id = id_of(info);
        return true;
    };
    calls.rename = ::rename;
    calls.flock = ::flock;
    calls.unlink = ::unlink;
    calls.opendir = ::opendir;
    calls.readdir = ::readdir;
    calls.closedir = ::closedir;
    // The fast paths where the system has them; elsewhere the copies fall
    // back to the block copy, and checked copies read through the block.
#ifdef PLIVANTO_HAVE_COPY_FILE_RANGE
    calls.copy_file_range = [](int in, int out, size_t length) {
        return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
    };
#else
    calls.copy_file_range = [](int, int, size_t) { return unsupported(); };
#endif
#if defined(PLIVANTO_HAVE_SPLICE) && defined(PLIVANTO_HAVE_PIPE2)
    calls.make_pipe = [](int ends[2]) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
#ifdef PLIVANTO_HAVE_F_SETPIPE_SZ
        // A larger pipe is only faster; the default one works too.
        (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipe_capacity));
#endif
        return 0;
    };
    calls.splice = [](int in, int out, size_t length) {
        return ::splice(in, nullptr, out, nullptr, length, SPLICE_F_MOVE | SPLICE_F_MORE);
    };
#else
    calls.make_pipe = [](int*) { return static_cast<int>(unsupported()); };
    calls.splice = [](int, int, size_t) { return unsupported(); };
#endif
#if defined(PLIVANTO_HAVE_FALLOCATE) && defined(PLIVANTO_HAVE_FALLOC_FL_KEEP_SIZE)
    calls.reserve = [](int fd, off_t offset, off_t length) {
        return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    };
#else
    calls.reserve = [](int, off_t, off_t) { return static_cast<int>(unsupported()); };
#endif
#if defined(PLIVANTO_HAVE_FSTATFS) && defined(PLIVANTO_HAVE_COPY_FILE_RANGE)
    calls.shares_blocks = [](int fd) {
        // XFS, Btrfs and bcachefs share blocks between files on copy_file_range.
        struct statfs info {};
        if (::fstatfs(fd, &info) != 0) return false;
        const auto type = static_cast<unsigned long>(info.f_type);
        return type == 0x58465342UL || type == 0x9123683EUL || type == 0xCA451A4EUL;
    };
#else
    calls.shares_blocks = [](int) { return false; };
#endif
    return calls;
}

const int open_no_follow = O_NOFOLLOW;
const int open_no_wait = O_NONBLOCK;
const int open_no_inherit = O_CLOEXEC;
const int lock_exclusive_now = LOCK_EX | LOCK_NB;

bool identity_of(int, const struct stat& status, FileId& id)
{
    // The stat just made holds the identity: one call per section fewer.
    id = id_of(status);
    return true;
}

bool standard_stream_is_closed(int fd)
{
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

const char* const null_device = "/dev/null";

void standard_streams_in_binary_mode()
{
    // Every stream is binary already.
}

namespace {

constexpr int stop_signal_list[] = {SIGINT, SIGTERM, SIGHUP};

// The saved set is copied through bytes: SignalMask only promises room.
static_assert(sizeof(sigset_t) <= sizeof(SignalMask::bytes), "SignalMask cannot hold a sigset_t");

}  // namespace

bool console_takes_c1_bytes_as_controls()
{
    return true;
}

bool standard_error_is_terminal()
{
    return ::isatty(2) == 1;
}

bool standard_output_is_terminal()
{
    return ::isatty(1) == 1;
}

int move_standard_output_aside()
{
    const int data = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (data < 0) return -1;
    if (::dup2(2, 1) != 1) {
        (void)::close(data);
        return -1;
    }
    return data;
}

bool writes_append(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

// Terminals take the escape codes as they are.
bool standard_error_takes_escapes(uint32_t&)
{
    return true;
}
void restore_standard_error_mode(uint32_t) {}

void buffer_standard_output()
{
    // The C library buffers a terminal by line, a file or pipe in full.
}

int64_t own_process_id()
{
    return static_cast<int64_t>(::getpid());
}

bool process_exists(int64_t id)
{
    // EPERM: it runs, as another user.
    return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH);
}

std::span<const int> stop_signals()
{
    return stop_signal_list;
}

void hold_stop_signals(SignalMask& saved)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signal_list) sigaddset(&set, signal);
    sigset_t before;
    sigemptyset(&before);
    (void)sigprocmask(SIG_BLOCK, &set, &before);
    std::memcpy(saved.bytes, &before, sizeof before);
}

void release_stop_signals(const SignalMask& saved)
{
    sigset_t before;
    std::memcpy(&before, saved.bytes, sizeof before);
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool platform_has_kernel_copy()
{
#if (defined(PLIVANTO_HAVE_SPLICE) && defined(PLIVANTO_HAVE_PIPE2)) || defined(PLIVANTO_HAVE_COPY_FILE_RANGE)
    return true;
#else
    return false;
#endif
}

bool platform_reads_in_parallel()
{
    return true;  // pread moves no shared position
}

#ifdef PLIVANTO_HAVE_SEEK_DATA
bool may_have_holes(const struct stat& info)
{
    // Fewer blocks allocated than the size needs.
    return static_cast<int64_t>(info.st_blocks) * 512 < static_cast<int64_t>(info.st_size);
}
const int seek_data = SEEK_DATA;
const int seek_hole = SEEK_HOLE;
#else
bool may_have_holes(const struct stat&)
{
    return false;  // without a hole map every byte is data
}
const int seek_data = -1;
const int seek_hole = -1;
#endif

const char* last_native_separator(const char* path)
{
    return std::strrchr(path, '/');
}

size_t drive_directory_length(const char*, const char*)
{
    return 0;  // no drives
}

bool platform_reserves_device_names()
{
    return false;
}

std::string name_as_utf8(const std::string& name)
{
    return name;
}

void arguments_as_utf8(int&, char**&) {}

bool names_ignore_case([[maybe_unused]] const char* directory)
{
#ifdef PLIVANTO_HAVE_PC_CASE_SENSITIVE
    // 0 on a file system that ignores case, as macOS's usually does.
    return ::pathconf(directory, _PC_CASE_SENSITIVE) == 0;
#else
    return false;
#endif
}
