// The Windows platform: its system-call table and everything else
// platform.h asks for. There is no kernel copy, no hole map and no link
// to refuse; a file's identity comes from its handle.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>

#include "shared/platform.h"
#include "shared/system_calls.h"

namespace {

ssize_t unsupported()
{
    errno = ENOSYS;
    return -1;
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// A file's identity is its volume's serial number and its index there.
bool identify_handle(HANDLE handle, FileId& id)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &information) == 0) return false;
    id = FileId{information.dwVolumeSerialNumber,
                (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
    return true;
}

ssize_t positioned_read(int fd, void* buffer, size_t size, off_t offset)
{
    const off_t here = ::_lseeki64(fd, 0, SEEK_CUR);
    if (here < 0 || ::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const int n = ::_read(fd, buffer, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    if (::_lseeki64(fd, here, SEEK_SET) < 0) return -1;
    return n;
}

ssize_t positioned_write(int fd, const void* data, size_t size, off_t offset)
{
    const off_t here = ::_lseeki64(fd, 0, SEEK_CUR);
    if (here < 0 || ::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const int n = ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    if (::_lseeki64(fd, here, SEEK_SET) < 0) return -1;
    return n;
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EACCES;
    }
}

// Opens as _open would, but shared for deletion too, so that an open file
// can still be renamed: a new output takes its name while it is read.
int open_shared(const char* path, int flags)
{
    const int access = flags & (_O_RDONLY | _O_WRONLY | _O_RDWR);
    const DWORD wanted = access == _O_WRONLY ? GENERIC_WRITE : access == _O_RDWR ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const bool create = (flags & _O_CREAT) != 0;
    const bool exclusive = (flags & _O_EXCL) != 0;
    const bool truncate = (flags & _O_TRUNC) != 0;
    const DWORD disposition = create && exclusive ? CREATE_NEW
                              : create && truncate ? CREATE_ALWAYS
                              : create ? OPEN_ALWAYS
                              : truncate ? TRUNCATE_EXISTING
                              : OPEN_EXISTING;
    HANDLE handle = CreateFileA(path, wanted, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), access | (flags & _O_APPEND) | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

}  // namespace

SystemCalls platform_calls()
{
    SystemCalls calls{};
    // Every file in binary mode: no CR LF is ever added or taken away.
    calls.open = [](const char* path, int flags, mode_t) { return open_shared(path, flags); };
    calls.close = ::_close;
    calls.read = [](int fd, void* buffer, size_t size) -> ssize_t {
        return ::_read(fd, buffer, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    };
    calls.pread = positioned_read;
    calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
        return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    };
    calls.pwrite = positioned_write;
    calls.seek = [](int fd, off_t offset, int whence) -> off_t { return ::_lseeki64(fd, offset, whence); };
    calls.stat_fd = ::fstat;
    calls.stat_link = ::stat;
    calls.stat_path = ::stat;
    calls.truncate = [](int fd, off_t length) { return ::_chsize_s(fd, length) == 0 ? 0 : -1; };
    calls.identify = [](int fd, FileId& id) { return identify_handle(handle_of(fd), id); };
    calls.identify_path = [](const char* path, FileId& id) {
        HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        const bool known = identify_handle(handle, id);
        CloseHandle(handle);
        return known;
    };
    calls.rename = [](const char* from, const char* to) {
        // rename() on Windows refuses an existing target; a new set replaces an old one.
        return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0 ? 0 : -1;
    };
    calls.flock = [](int fd, int) {
        OVERLAPPED whole{};
        if (LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole) != 0) {
            return 0;
        }
        errno = EWOULDBLOCK;
        return -1;
    };
    calls.unlink = ::_unlink;
    calls.opendir = ::opendir;
    calls.readdir = ::readdir;
    calls.closedir = ::closedir;
    // No kernel copy: the copies take the block copy, and checked copies
    // read through the block.
    calls.copy_file_range = [](int, int, size_t) { return unsupported(); };
    calls.make_pipe = [](int*) { return static_cast<int>(unsupported()); };
    calls.splice = [](int, int, size_t) { return unsupported(); };
    calls.reserve = [](int, off_t, off_t) { return static_cast<int>(unsupported()); };
    calls.shares_blocks = [](int) { return false; };
    return calls;
}

// There are no symbolic links to refuse and no FIFOs to wait on in the
// current directory's files.
const int open_no_follow = 0;
const int open_no_wait = 0;
const int open_no_inherit = _O_NOINHERIT;
// The table's flock always takes an exclusive lock without waiting.
const int lock_exclusive_now = 0;

bool identity_of(int fd, const struct stat&, FileId& id)
{
    // There st_ino is always 0: the identity comes from the handle.
    return system_calls.identify(fd, id);
}

bool standard_stream_is_closed(int fd)
{
    return ::_get_osfhandle(fd) == -1;
}

const char* const null_device = "NUL";

void standard_streams_in_binary_mode()
{
    // The console in binary mode too: LF stays LF.
    for (int fd = 0; fd <= 2; ++fd) (void)::_setmode(fd, _O_BINARY);
}

namespace {

constexpr int stop_signal_list[] = {SIGINT, SIGTERM, SIGBREAK};

}  // namespace

bool console_takes_c1_bytes_as_controls()
{
    return false;
}

bool standard_error_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(handle_of(2), &mode) != 0;
}

// A classic console draws the escape codes as text unless asked for
// virtual-terminal processing, which older consoles refuse.
bool standard_error_takes_escapes(uint32_t& saved)
{
    HANDLE console = handle_of(2);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) return false;
    saved = mode;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The console is the shell's too: it gets its mode back.
void restore_standard_error_mode(uint32_t saved)
{
    DWORD mode = 0;
    HANDLE console = handle_of(2);
    if (GetConsoleMode(console, &mode) != 0 && mode != saved) (void)SetConsoleMode(console, saved);
}

void buffer_standard_output()
{
    // The C runtime writes a console unbuffered, one character at a time:
    // thousands of report lines took seconds. Standard error stays
    // unbuffered, so that a message is never held back.
    (void)std::setvbuf(stdout, nullptr, _IOFBF, size_t{1} << 16);
}

int64_t own_process_id()
{
    return static_cast<int64_t>(GetCurrentProcessId());
}

bool process_exists(int64_t id)
{
    if (id <= 0 || id > UINT32_MAX) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) == 0 || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

std::span<const int> stop_signals()
{
    return stop_signal_list;
}

// Windows delivers these on a thread of its own and cannot hold them back.
void hold_stop_signals(SignalMask&) {}
void release_stop_signals(const SignalMask&) {}

bool platform_has_kernel_copy()
{
    return false;
}

bool platform_reads_in_parallel()
{
    return false;  // the table's pread seeks, reads and seeks back
}

bool may_have_holes(const struct stat&)
{
    return false;  // without a hole map every byte is data
}
const int seek_data = -1;
const int seek_hole = -1;

const char* last_native_separator(const char* path)
{
    const char* last = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') last = p;
    }
    return last;
}

size_t drive_directory_length(const char* path, const char* separator)
{
    // "C:A" names A in C:'s current directory, "C:\A" the root's.
    if (*separator == ':') return static_cast<size_t>(separator - path) + 1;
    if (separator == path + 2 && path[1] == ':') return 3;
    return 0;
}

bool names_ignore_case(const char*)
{
    return true;
}
