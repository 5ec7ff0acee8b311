#include "shared/files.h"

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "shared/checksum.h"

#ifdef _WIN32
// Flags that have no meaning on Windows: there are no symbolic links to
// refuse and no FIFOs to wait on in the current directory's files.
#define O_NOFOLLOW 0
#define O_NONBLOCK 0
#define O_CLOEXEC _O_NOINHERIT
#define LOCK_EX 2
#define LOCK_NB 4
#endif
#ifndef SEEK_DATA
// Without a hole map no file is probed for holes; the names only compile.
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

namespace {

[[maybe_unused]] ssize_t unsupported()
{
    errno = ENOSYS;
    return -1;
}

#ifndef _WIN32
FileId id_of(const struct stat& info)
{
    return FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}
#endif

#ifdef _WIN32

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

#endif

}  // namespace

SystemCalls platform_calls()
{
    SystemCalls calls{};
#ifdef _WIN32
    // Every file in binary mode: no CR LF is ever added or taken away.
    calls.open = [](const char* path, int flags, mode_t mode) { return ::_open(path, flags | _O_BINARY, mode); };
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
#else
    calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    calls.close = ::close;
    calls.read = ::read;
    calls.pread = ::pread;
    calls.write = ::write;
    calls.pwrite = ::pwrite;
    calls.seek = ::lseek;
    calls.stat_fd = ::fstat;
    calls.stat_link = ::lstat;  // a link itself, not what it names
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
#endif
    calls.opendir = ::opendir;
    calls.readdir = ::readdir;
    calls.closedir = ::closedir;
    // The fast paths where the platform has them; elsewhere the copies fall
    // back to the block copy, and checked copies read through the block.
#ifdef __linux__
    calls.copy_file_range = [](int in, int out, size_t length) {
        return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
    };
    calls.make_pipe = [](int ends[2]) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        // A larger pipe is only faster; the default one works too.
        (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipe_capacity));
        return 0;
    };
    calls.splice = [](int in, int out, size_t length) {
        return ::splice(in, nullptr, out, nullptr, length, SPLICE_F_MOVE | SPLICE_F_MORE);
    };
    calls.reserve = [](int fd, off_t offset, off_t length) {
        return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    };
    calls.shares_blocks = [](int fd) {
        // XFS, Btrfs and bcachefs share blocks between files on copy_file_range.
        struct statfs info {};
        if (::fstatfs(fd, &info) != 0) return false;
        const auto type = static_cast<unsigned long>(info.f_type);
        return type == 0x58465342UL || type == 0x9123683EUL || type == 0xCA451A4EUL;
    };
#else
    calls.copy_file_range = [](int, int, size_t) { return unsupported(); };
    calls.make_pipe = [](int*) { return static_cast<int>(unsupported()); };
    calls.splice = [](int, int, size_t) { return unsupported(); };
    calls.reserve = [](int, off_t, off_t) { return static_cast<int>(unsupported()); };
    calls.shares_blocks = [](int) { return false; };
#endif
    return calls;
}

SystemCalls system_calls = platform_calls();

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) (void)system_calls.close(fd_);  // a failure path: the failure is already known
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (fd_ >= 0) (void)system_calls.close(fd_);  // a failure path: the failure is already known
}

bool FileHandle::close()
{
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || system_calls.close(fd) == 0;
}

bool guard_standard_streams()
{
#ifdef SIGXFSZ
    // A file-size limit must show up as a failed write that is reported,
    // not as a silent kill. Should that fail, the limit still ends the run
    // by signal: never as a success.
    (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
    for (int fd = 0; fd <= 2; ++fd) {
#ifdef _WIN32
        if (::_get_osfhandle(fd) != -1) continue;
        const char* null_device = "NUL";
#else
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const char* null_device = "/dev/null";
#endif
        // The lowest free descriptor is taken: this one.
        if (::open(null_device, fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
#ifdef _WIN32
    // The console in binary mode too: LF stays LF.
    for (int fd = 0; fd <= 2; ++fd) (void)::_setmode(fd, _O_BINARY);
#endif
    return true;
}

namespace {

#ifdef _WIN32
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

}  // namespace

void on_stop_signals(void (*handler)(int))
{
    for (const int signal : stop_signals) (void)std::signal(signal, handler);
}

#ifdef _WIN32
// Windows delivers these on a thread of their own and cannot hold them back.
StopSignalsHeld::StopSignalsHeld() = default;
StopSignalsHeld::~StopSignalsHeld() = default;
#else
StopSignalsHeld::StopSignalsHeld()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signals) sigaddset(&set, signal);
    (void)sigprocmask(SIG_BLOCK, &set, &saved_);
}

StopSignalsHeld::~StopSignalsHeld()
{
    (void)sigprocmask(SIG_SETMASK, &saved_, nullptr);
}
#endif

FileHandle open_for_reading(const char* name)
{
    // Without O_NONBLOCK opening a FIFO waits for a writer; on a regular
    // file the flag changes nothing.
    return FileHandle(system_calls.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
}

bool is_regular_file(int fd)
{
    struct stat info {};
    return system_calls.stat_fd(fd, &info) == 0 && S_ISREG(info.st_mode);
}

CreateResult create_output(const char* name, FileHandle& handle)
{
    // No O_TRUNC: what stands there is looked at first, and left as it was
    // unless it is a regular file that no other run is writing.
    FileHandle file(system_calls.open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file.is_open()) return errno == ELOOP ? CreateResult::not_regular : CreateResult::cannot_create;
    if (!is_regular_file(file.fd())) return CreateResult::not_regular;
    if (system_calls.flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? CreateResult::busy : CreateResult::cannot_create;
    }
    // Its size once the lock is held: a run that just finished may have
    // written it meanwhile.
    struct stat info {};
    if (system_calls.stat_fd(file.fd(), &info) != 0) return CreateResult::cannot_create;
    // Only a file with contents is truncated: on ext4 truncating even an
    // empty file makes its close wait for the data to be written out.
    if (info.st_size > 0 && system_calls.truncate(file.fd(), 0) != 0) return CreateResult::cannot_create;
    handle = std::move(file);
    return CreateResult::ok;
}

FileHandle create_new(const char* name)
{
    return FileHandle(system_calls.open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

bool rename_file(const char* from, const char* to)
{
    return system_calls.rename(from, to) == 0;
}

bool can_be_replaced(const char* name)
{
    // A link is replaced itself, even one to a directory.
    struct stat info {};
    return system_calls.stat_link(name, &info) != 0 || !S_ISDIR(info.st_mode);
}

bool remove_file(const char* name)
{
    return system_calls.unlink(name) == 0;
}

ssize_t read_some(int fd, void* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = system_calls.read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t read_fully(int fd, void* buffer, size_t size)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read_some(fd, bytes + done, size - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t read_at(int fd, void* buffer, size_t size, int64_t offset)
{
    for (;;) {
        const ssize_t n = system_calls.pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool write_all(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = system_calls.write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_at(int fd, const void* data, size_t size, int64_t offset)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = system_calls.pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool seek_to(int fd, int64_t offset)
{
    return offset >= 0 && system_calls.seek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
}

namespace {

// The block copy: through user space, extending `crc` when it is given.
CopyResult block_copy(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc, uint64_t& copied)
{
    while (copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, block.size()));
        const ssize_t n = read_some(in, block.data(), chunk);
        if (n < 0) return CopyResult::read_error;
        if (n == 0) break;
        if (crc != nullptr) *crc = crc32_update(*crc, block.data(), static_cast<size_t>(n));
        if (!write_all(out, block.data(), static_cast<size_t>(n))) return CopyResult::write_error;
        copied += static_cast<uint64_t>(n);
    }
    return CopyResult::ok;
}

// Splices up to `length` bytes through a pipe of our own, enlarged so that
// each round trip moves much: on ext4 this beats copy_file_range, whose
// own pipe is small. Stops early at the end of the input, or at once where
// the kernel cannot splice these files (the block copy then serves).
CopyResult splice_copy(int in, int out, uint64_t length, uint64_t& copied)
{
    int ends[2] = {-1, -1};
    if (system_calls.make_pipe(ends) != 0) return CopyResult::ok;
    const FileHandle from_pipe(ends[0]);
    const FileHandle into_pipe(ends[1]);
    const uint64_t start = copied;
    while (copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, pipe_capacity));
        const ssize_t n = system_calls.splice(in, into_pipe.fd(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copied == start && (errno == EINVAL || errno == ENOSYS)) return CopyResult::ok;
        if (n < 0) return CopyResult::read_error;
        if (n == 0) break;
        for (ssize_t moved = 0; moved < n;) {
            const ssize_t m = system_calls.splice(from_pipe.fd(), out, static_cast<size_t>(n - moved));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return CopyResult::write_error;
            moved += m;
        }
        copied += static_cast<uint64_t>(n);
    }
    return CopyResult::ok;
}

// Copies `length` bytes of data at the current positions; `copied` tells
// how many, fewer only when the input ends sooner. Where the file system
// can share blocks and both positions are block-aligned, copy_file_range
// may make the copy almost free; then splicing; the block copy last.
CopyResult copy_data(int in, int out, uint64_t length, CopyBlock block, bool may_share, uint64_t& copied)
{
    copied = 0;
    while (may_share && copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, uint64_t{1} << 30));
        const ssize_t n = system_calls.copy_file_range(in, out, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<uint64_t>(n);
    }
    const CopyResult result = splice_copy(in, out, length, copied);
    if (result != CopyResult::ok) return result;
    return block_copy(in, out, length, block, nullptr, copied);
}

// Where the data after `here` begins and where it ends, as the file's hole
// map tells; without a map everything is data.
struct Extent {
    off_t data;
    off_t hole;
};

bool probe_extent(int in, off_t here, off_t end, Extent& extent)
{
    off_t data = system_calls.seek(in, here, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
        // Only a hole up to the end, unless the file has shrunk meanwhile:
        // then there is nothing more to copy, and no hole to invent.
        struct stat now {};
        if (system_calls.stat_fd(in, &now) != 0) return false;
        if (now.st_size <= here) return false;
        data = std::min<off_t>(now.st_size, end);
    } else if (data < 0) {
        data = here;
    }
    off_t hole = system_calls.seek(in, std::max(data, here), SEEK_HOLE);
    if (hole < 0) hole = end;
    extent = Extent{std::min(data, end), std::min(std::max(hole, data + 1), end)};
    return true;
}

// A file has holes only where fewer blocks are allocated than its size needs.
bool may_have_holes([[maybe_unused]] const struct stat& info)
{
#ifdef __linux__
    return static_cast<int64_t>(info.st_blocks) * 512 < static_cast<int64_t>(info.st_size);
#else
    return false;  // without a hole map every byte is data
#endif
}

bool positions_aligned(int in, int out)
{
    const off_t a = system_calls.seek(in, 0, SEEK_CUR);
    const off_t b = system_calls.seek(out, 0, SEEK_CUR);
    return a >= 0 && b >= 0 && a % 4096 == 0 && b % 4096 == 0;
}

// Copies the range [start, end) of a regular file, whose position is at
// `start`. A hole is skipped, leaving a hole in the output, so a sparse
// section costs no time or disk; a file without holes is copied without
// probing for them, into blocks reserved ahead. The input's position
// follows the bytes copied.
CopyResult copy_range(int in, int out, const struct stat& info, off_t start, off_t end, CopyBlock block,
                      uint64_t& done)
{
    const bool sparse = may_have_holes(info);
    const bool may_share = system_calls.shares_blocks(out) && positions_aligned(in, out);
    if (!sparse && !may_share) {
        const off_t at = system_calls.seek(out, 0, SEEK_CUR);
        // Only a reservation: the copy goes on without it.
        if (at >= 0) (void)system_calls.reserve(out, at, end - start);
    }
    off_t here = start;
    while (here < end) {
        Extent extent{here, end};
        if (sparse) {
            if (!probe_extent(in, here, end, extent)) break;
            // The probes moved the position: back to the bytes copied so far.
            if (!seek_to(in, here)) return CopyResult::read_error;
        }
        if (extent.data > here) {
            if (system_calls.seek(out, extent.data - here, SEEK_CUR) < 0) return CopyResult::write_error;
            here = extent.data;
            if (!seek_to(in, here)) return CopyResult::read_error;
            continue;
        }
        uint64_t copied = 0;
        const CopyResult result = copy_data(in, out, static_cast<uint64_t>(extent.hole - here), block, may_share, copied);
        here += static_cast<off_t>(copied);
        if (result != CopyResult::ok) return result;
        if (here < extent.hole) break;  // shrunk while copied
    }
    done = static_cast<uint64_t>(here - start);
    return CopyResult::ok;
}

// The CRC-32 of a range of a file, read beside the copy of the same range
// on a thread of its own, so that checking costs little more than copying.
class RangeCrc {
public:
    RangeCrc(int fd, off_t start, off_t end) : thread_([this, fd, start, end] { compute(fd, start, end); }) {}
    RangeCrc(const RangeCrc&) = delete;
    RangeCrc& operator=(const RangeCrc&) = delete;
    ~RangeCrc()
    {
        if (thread_.joinable()) thread_.join();
    }
    // False when the range could not be read.
    bool result(uint32_t& crc)
    {
        thread_.join();
        crc = crc_;
        return ok_;
    }

private:
    // Through a buffer of its own: mapping windows of the page cache
    // instead measured no faster, and each unmap interrupts the copying
    // thread to flush its address translations.
    void compute(int fd, off_t start, off_t end)
    {
        for (off_t at = start; at < end;) {
            const size_t chunk = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(crc_block_size)));
            const ssize_t n = read_at(fd, buffer_.get(), chunk, at);
            if (n <= 0) {
                ok_ = false;
                return;
            }
            crc_ = crc32_update(crc_, buffer_.get(), static_cast<size_t>(n));
            at += n;
        }
    }

    static constexpr size_t crc_block_size = size_t{1} << 20;
    // Taken by the calling thread, so that once freed it serves that
    // thread's later allocations instead of staying in a thread's own heap;
    // not zeroed, as only the bytes a read filled are used.
    std::unique_ptr<unsigned char[]> buffer_{new unsigned char[crc_block_size]};
    uint32_t crc_ = 0;
    bool ok_ = true;
    std::thread thread_;  // last: it starts once every member above is ready
};

// A hole skipped at the end of the output still counts towards its size.
bool settle_output_size(int out)
{
    const off_t end = system_calls.seek(out, 0, SEEK_CUR);
    struct stat info {};
    if (end < 0 || system_calls.stat_fd(out, &info) != 0) return false;
    return info.st_size >= end || system_calls.truncate(out, end) == 0;
}

// Reading a CRC beside the copy pays only where the kernel copies.
#ifdef __linux__
constexpr bool beside_kernel_copy = true;
#else
constexpr bool beside_kernel_copy = false;
#endif

// Copies up to `wanted` bytes; `copied` tells how many were. A regular file
// is copied in the kernel while its size, as seen at the start, lasts; the
// block copy takes whatever is left (all of it for other file kinds, or
// bytes past that size). With `crc`, a range larger than the block has its
// CRC read beside the kernel copy; anything smaller passes through the block.
CopyResult copy_up_to(int in, int out, uint64_t wanted, CopyBlock block, uint32_t* crc, uint64_t& copied)
{
    copied = 0;
    struct stat info {};
    if (system_calls.stat_fd(in, &info) != 0) return CopyResult::read_error;
    const off_t start = system_calls.seek(in, 0, SEEK_CUR);
    if (start < 0) return CopyResult::read_error;
    CopyResult result = CopyResult::ok;
    if (S_ISREG(info.st_mode) && start < info.st_size) {
        const off_t end = start + static_cast<off_t>(std::min(wanted, static_cast<uint64_t>(info.st_size - start)));
        if (crc == nullptr) {
            result = copy_range(in, out, info, start, end, block, copied);
        } else if (static_cast<uint64_t>(end - start) > block.size() && beside_kernel_copy) {
            RangeCrc beside(in, start, end);
            result = copy_range(in, out, info, start, end, block, copied);
            uint32_t range_crc = 0;
            if (!beside.result(range_crc) && result == CopyResult::ok) result = CopyResult::read_error;
            *crc = crc32_join(*crc, range_crc, static_cast<uint64_t>(end - start));
            // A copy cut short is a changed file: its CRC no longer matters.
        }
    }
    if (result != CopyResult::ok) return result;
    result = block_copy(in, out, wanted, block, crc, copied);
    if (result != CopyResult::ok) return result;
    return settle_output_size(out) ? CopyResult::ok : CopyResult::write_error;
}

}  // namespace

CopyResult copy_to_end(int in, int out, CopyBlock block, uint32_t* crc)
{
    struct stat before {};
    if (system_calls.stat_fd(in, &before) != 0) return CopyResult::read_error;
    const off_t start = system_calls.seek(in, 0, SEEK_CUR);
    if (start < 0) return CopyResult::read_error;
    uint64_t copied = 0;
    const CopyResult result = copy_up_to(in, out, UINT64_MAX, block, crc, copied);
    if (result != CopyResult::ok || !S_ISREG(before.st_mode)) return result;
    struct stat after {};
    if (system_calls.stat_fd(in, &after) != 0) return CopyResult::read_error;
    const auto expected = static_cast<uint64_t>(std::max<off_t>(before.st_size - start, 0));
    return after.st_size == before.st_size && copied == expected ? CopyResult::ok : CopyResult::input_changed;
}

CopyResult copy_exactly(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc)
{
    uint64_t copied = 0;
    const CopyResult result = copy_up_to(in, out, length, block, crc, copied);
    if (result == CopyResult::ok && copied < length) return CopyResult::read_error;
    return result;
}

int64_t read_to_end(int in, CopyBlock block, uint32_t* crc)
{
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read_some(in, block.data(), block.size());
        if (n < 0) return -1;
        if (n == 0) return total;
        if (crc != nullptr) *crc = crc32_update(*crc, block.data(), static_cast<size_t>(n));
        total += n;
    }
}

bool file_id_of(int fd, FileId& id)
{
    return system_calls.identify(fd, id);
}

bool file_id_of_path(const char* name, FileId& id)
{
    return system_calls.identify_path(name, id);
}

bool file_info(int fd, FileInfo& info)
{
    struct stat status {};
    if (system_calls.stat_fd(fd, &status) != 0) return false;
    info.regular = S_ISREG(status.st_mode);
    info.size = static_cast<int64_t>(status.st_size);
#ifdef _WIN32
    // There st_ino is always 0: the identity comes from the handle.
    return system_calls.identify(fd, info.id);
#else
    // The stat just made holds the identity: one call per section fewer.
    info.id = id_of(status);
    return true;
#endif
}

GatheredOutput::GatheredOutput(int fd) : fd_(fd) {}

bool GatheredOutput::append(const void* data, size_t size)
{
    if (failed_) return false;
    if (size == 0) return true;
    if (size > capacity - used_ && !flush()) return false;
    if (size >= capacity) {
        if (!write_all(fd_, data, size)) failed_ = true;
        return !failed_;
    }
    // Taken only when a payload is gathered: a run of large sections never
    // touches it.
    if (buffer_.empty()) buffer_.resize(capacity);
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return true;
}

bool GatheredOutput::flush()
{
    if (failed_) return false;
    if (used_ > 0 && !write_all(fd_, buffer_.data(), used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}

int64_t get_filesize(int fd)
{
    struct stat info {};
    if (system_calls.stat_fd(fd, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

namespace {

// The last character of `path` that ends a directory part on this platform.
const char* last_separator(const char* path)
{
#ifdef _WIN32
    const char* last = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') last = p;
    }
    return last;
#else
    return std::strrchr(path, '/');
#endif
}

}  // namespace

std::string native_directory_of(const char* path)
{
    const char* slash = last_separator(path);
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
#ifdef _WIN32
    // "C:A" names A in C:'s current directory, "C:\A" the root's.
    if (*slash == ':') return std::string(path, static_cast<size_t>(slash - path) + 1);
    if (slash == path + 2 && path[1] == ':') return std::string(path, 3);
#endif
    return std::string(path, static_cast<size_t>(slash - path));
}

const char* native_entry_name_of(const char* path)
{
    const char* slash = last_separator(path);
    return slash != nullptr ? slash + 1 : path;
}

namespace {

// Where the file system ignores case, "a.002" is the section "A.002" too.
bool same_stem(const char* name, const char* stem, size_t length)
{
#if defined(_WIN32) || defined(__APPLE__)
    for (size_t k = 0; k < length; ++k) {
        if (std::tolower(static_cast<unsigned char>(name[k])) != std::tolower(static_cast<unsigned char>(stem[k]))) {
            return false;
        }
    }
    return true;
#else
    return std::strncmp(name, stem, length) == 0;
#endif
}

bool is_numbered_name(const char* name, const char* stem)
{
    const size_t stem_length = std::strlen(stem);
    if (std::strlen(name) <= stem_length || !same_stem(name, stem, stem_length) || name[stem_length] != '.') return false;
    const char* digits = name + stem_length + 1;
    if (*digits == '\0') return false;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
    }
    return true;
}

}  // namespace

namespace {

// Calls `take` with each name in `directory` made of `stem`, a '.' and
// digits; false when the directory cannot be listed whole.
template <typename Take>
bool for_each_numbered_name(const char* directory, const char* stem, Take take)
{
    DIR* listing = system_calls.opendir(directory);
    if (listing == nullptr) return false;
    errno = 0;
    while (const dirent* entry = system_calls.readdir(listing)) {
        if (is_numbered_name(entry->d_name, stem)) take(entry->d_name);
        errno = 0;
    }
    const bool complete = errno == 0;
    return system_calls.closedir(listing) == 0 && complete;
}

}  // namespace

bool numbered_files_in(const char* directory, const char* stem, std::vector<FileId>& ids)
{
    return for_each_numbered_name(directory, stem, [&](const char* name) {
        const std::string path = std::string(directory) + (std::strcmp(directory, "/") == 0 ? "" : "/") + name;
        FileId id;
        if (file_id_of_path(path.c_str(), id)) ids.push_back(id);
    });
}

bool section_numbers_in(const char* directory, const char* stem, std::vector<int32_t>& numbers)
{
    numbers.clear();
    const size_t skip = std::strlen(stem) + 1;
    const bool listed = for_each_numbered_name(directory, stem, [&](const char* name) {
        int64_t number = 0;
        for (const char* digit = name + skip; *digit != '\0' && number <= INT32_MAX; ++digit) {
            number = number * 10 + (*digit - '0');
        }
        // Past any section number that can be asked for: no section.
        if (number <= INT32_MAX) numbers.push_back(static_cast<int32_t>(number));
    });
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return listed;
}
