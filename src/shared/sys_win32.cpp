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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/platform.h"
#include "shared/system_calls.h"

namespace {

ssize_t unsupported()
{
    errno = ENOSYS;
    return -1;
}

// ---- names: UTF-8 inside, UTF-16 to the system

// `text` in UTF-16: as UTF-8 where it is, else in the OEM code page (a DOS
// program's name, or one typed at a console in that code page).
std::wstring wide_of(const char* text)
{
    for (const UINT page : {UINT{CP_UTF8}, UINT{CP_OEMCP}}) {
        const DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int length = MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
        if (length <= 0) continue;
        std::wstring wide(static_cast<size_t>(length), L'\0');
        if (MultiByteToWideChar(page, flags, text, -1, wide.data(), length) != length) continue;
        wide.resize(static_cast<size_t>(length) - 1);
        return wide;
    }
    return {};
}

std::string utf8_of(const wchar_t* text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string narrow(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr) != length) return {};
    narrow.resize(static_cast<size_t>(length) - 1);
    return narrow;
}

// `path` as the wide calls take it: one that is, in full, past MAX_PATH
// (itself, or with the current directory before it) only as that full
// path behind "\\?\" (which also keeps Windows from trimming dots and
// spaces).
std::wstring wide_path(const char* path)
{
    std::wstring wide = wide_of(path);
    constexpr size_t room = MAX_PATH - 12;  // CreateDirectory's own limit, the lower
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed || length < room) return wide;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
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
    HANDLE handle = CreateFileW(wide_path(path).c_str(), wanted, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), access | (flags & _O_APPEND) | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

// What stat tells of a path, from its attributes: its kind and size.
int stat_of(const char* path, struct stat* info)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data) == 0) {
        errno = errno_of(GetLastError());
        return -1;
    }
    *info = {};
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info->st_mode = static_cast<unsigned short>(directory ? _S_IFDIR | 0755 : _S_IFREG | 0644);
    info->st_nlink = 1;
    info->st_size = static_cast<off_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // 100 ns ticks since 1601 to seconds since 1970.
    const uint64_t ticks =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    info->st_mtime = static_cast<time_t>(ticks / 10000000 - 11644473600ULL);
    return 0;
}

int delete_file(const char* path)
{
    if (DeleteFileW(wide_path(path).c_str()) != 0) return 0;
    errno = errno_of(GetLastError());
    return -1;
}

// A listing through the wide calls, its names in UTF-8; handed out as the
// table's DIR, which only these three functions look into.
struct WideListing {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found{};
    bool pending = false;  // `found` holds a name not yet handed out
    dirent entry{};
};

DIR* open_listing(const char* path)
{
    std::wstring pattern = wide_path(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':') pattern += L'\\';
    pattern += L'*';
    auto* listing = new WideListing;  // NOLINT(cppcoreguidelines-owning-memory): the table's DIR, closed by close_listing
    listing->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &listing->found, FindExSearchNameMatch, nullptr, 0);
    if (listing->find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        delete listing;  // NOLINT(cppcoreguidelines-owning-memory)
        errno = errno_of(error);
        return nullptr;
    }
    listing->pending = true;
    return reinterpret_cast<DIR*>(listing);
}

dirent* next_in_listing(DIR* opaque)
{
    auto* listing = reinterpret_cast<WideListing*>(opaque);
    for (;;) {
        if (!listing->pending) {
            if (FindNextFileW(listing->find, &listing->found) == 0) {
                const DWORD error = GetLastError();
                errno = error == ERROR_NO_MORE_FILES ? 0 : errno_of(error);
                return nullptr;
            }
        }
        listing->pending = false;
        const std::string name = utf8_of(listing->found.cFileName);
        // A name longer than an entry holds is no name this program builds.
        if (name.empty() || name.size() >= sizeof listing->entry.d_name) continue;
        std::memcpy(listing->entry.d_name, name.c_str(), name.size() + 1);
        listing->entry.d_namlen = static_cast<unsigned short>(name.size());
        return &listing->entry;
    }
}

int close_listing(DIR* opaque)
{
    auto* listing = reinterpret_cast<WideListing*>(opaque);
    const bool closed = FindClose(listing->find) != 0;
    delete listing;  // NOLINT(cppcoreguidelines-owning-memory)
    return closed ? 0 : -1;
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
    calls.stat_link = stat_of;
    calls.stat_path = stat_of;
    calls.truncate = [](int fd, off_t length) { return ::_chsize_s(fd, length) == 0 ? 0 : -1; };
    calls.identify = [](int fd, FileId& id) { return identify_handle(handle_of(fd), id); };
    calls.identify_path = [](const char* path, FileId& id) {
        HANDLE handle = CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        const bool known = identify_handle(handle, id);
        CloseHandle(handle);
        return known;
    };
    calls.rename = [](const char* from, const char* to) {
        // rename() on Windows refuses an existing target; a new set replaces an old one.
        if (MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return 0;
        errno = errno_of(GetLastError());
        return -1;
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
    calls.unlink = delete_file;
    calls.opendir = open_listing;
    calls.readdir = next_in_listing;
    calls.closedir = close_listing;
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

bool standard_output_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(handle_of(1), &mode) != 0;
}

int move_standard_output_aside()
{
    const int data = _dup(1);
    if (data < 0) return -1;
    if (_dup2(2, 1) != 0) {
        (void)_close(data);
        return -1;
    }
    return data;
}

// The C runtime keeps its append flag to itself; its writes seek to the
// end first, as these do.
bool writes_append(int)
{
    return false;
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
    // Names are UTF-8 inside: a console shows them as the files are
    // called once it reads what it is given as UTF-8. It is the shell's
    // too, and gets its code page back at the end.
    DWORD mode = 0;
    if (GetConsoleMode(handle_of(1), &mode) == 0 && GetConsoleMode(handle_of(2), &mode) == 0) return;
    static UINT shell_page = GetConsoleOutputCP();
    if (shell_page == 0 || shell_page == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) == 0) return;
    (void)std::atexit([] { (void)SetConsoleOutputCP(shell_page); });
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

bool platform_reserves_device_names()
{
    return true;
}

std::string name_as_utf8(const std::string& name)
{
    return utf8_of(wide_of(name.c_str()).c_str());
}

void arguments_as_utf8(int& argc, char**& argv)
{
    // Kept for the whole run, as argv is.
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    // The C runtime's own split of the wide command line, as main's is
    // split: the same quoting rules, and no DLL beyond the runtime's.
    struct StartupInfo {
        int new_mode = 0;
    };
    using WideMainArgs = int (*)(int*, wchar_t***, wchar_t***, int, StartupInfo*);
    HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
    const FARPROC found = runtime != nullptr ? GetProcAddress(runtime, "__wgetmainargs") : nullptr;
    if (found == nullptr) return;  // the ANSI arguments, then
    WideMainArgs wide_main_args = nullptr;
    static_assert(sizeof wide_main_args == sizeof found);
    std::memcpy(&wide_main_args, &found, sizeof found);
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    StartupInfo startup;
    if (wide_main_args(&count, &wide, &environment, 0, &startup) != 0 || wide == nullptr) return;
    texts.clear();
    for (int k = 0; k < count; ++k) texts.push_back(utf8_of(wide[k]));
    pointers.clear();
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}
