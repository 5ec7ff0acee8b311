#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checksum.h"

SystemCalls platform_calls()
{
    SystemCalls calls{};
    calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    calls.close = ::close;
    calls.read = ::read;
    calls.pread = ::pread;
    calls.write = ::write;
    calls.pwrite = ::pwrite;
    calls.lseek = ::lseek;
    calls.fstat = ::fstat;
    calls.stat = ::stat;
    calls.ftruncate = ::ftruncate;
    calls.copy_file_range = [](int in, int out, size_t length) {
        return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
    };
    calls.unlink = ::unlink;
    calls.rename = ::rename;
    calls.flock = ::flock;
    calls.opendir = ::opendir;
    calls.readdir = ::readdir;
    calls.closedir = ::closedir;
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
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is taken: this one.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

FileHandle open_for_reading(const char* name)
{
    // Without O_NONBLOCK opening a FIFO waits for a writer; on a regular
    // file the flag changes nothing.
    return FileHandle(system_calls.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
}

bool is_regular_file(int fd)
{
    struct stat info {};
    return system_calls.fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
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
    if (system_calls.fstat(file.fd(), &info) != 0) return CreateResult::cannot_create;
    // Only a file with contents is truncated: on ext4 truncating even an
    // empty file makes its close wait for the data to be written out.
    if (info.st_size > 0 && system_calls.ftruncate(file.fd(), 0) != 0) return CreateResult::cannot_create;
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
    return offset >= 0 && system_calls.lseek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
}

namespace {

// Copies `length` bytes of data at the current positions and returns how
// many it copied: fewer only when the input ends sooner. The kernel copies
// while it can; the block copy takes over where it cannot serve these
// files, and tells a read failure from a write failure.
CopyResult copy_data(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc, uint64_t& copied)
{
    copied = 0;
    while (crc == nullptr && copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, uint64_t{1} << 30));
        const ssize_t n = system_calls.copy_file_range(in, out, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<uint64_t>(n);
    }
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

// Where the data after `here` begins and where it ends, as the file's hole
// map tells; without a map everything is data.
struct Extent {
    off_t data;
    off_t hole;
};

bool probe_extent(int in, off_t here, off_t end, Extent& extent)
{
    off_t data = system_calls.lseek(in, here, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
        // Only a hole up to the end, unless the file has shrunk meanwhile:
        // then there is nothing more to copy, and no hole to invent.
        struct stat now {};
        if (system_calls.fstat(in, &now) != 0) return false;
        if (now.st_size <= here) return false;
        data = std::min<off_t>(now.st_size, end);
    } else if (data < 0) {
        data = here;
    }
    off_t hole = system_calls.lseek(in, std::max(data, here), SEEK_HOLE);
    if (hole < 0) hole = end;
    extent = Extent{std::min(data, end), std::min(std::max(hole, data + 1), end)};
    return true;
}

// Copies up to `wanted` bytes of a regular file while its size, as seen at
// the start, lasts. A hole is skipped, leaving a hole in the output, so a
// sparse section costs no time or disk. The input's position follows the
// bytes copied.
CopyResult copy_regular(int in, int out, uint64_t wanted, CopyBlock block, uint64_t& done)
{
    done = 0;
    struct stat info {};
    if (system_calls.fstat(in, &info) != 0) return CopyResult::read_error;
    const off_t start = system_calls.lseek(in, 0, SEEK_CUR);
    if (start < 0) return CopyResult::read_error;
    if (!S_ISREG(info.st_mode) || start >= info.st_size) return CopyResult::ok;
    const off_t end = start + static_cast<off_t>(std::min(wanted, static_cast<uint64_t>(info.st_size - start)));
    off_t here = start;
    while (here < end) {
        Extent extent{};
        if (!probe_extent(in, here, end, extent)) break;
        // The probes moved the position: back to the bytes copied so far.
        if (!seek_to(in, here)) return CopyResult::read_error;
        if (extent.data > here) {
            if (system_calls.lseek(out, extent.data - here, SEEK_CUR) < 0) return CopyResult::write_error;
            here = extent.data;
            if (!seek_to(in, here)) return CopyResult::read_error;
            continue;
        }
        uint64_t copied = 0;
        const CopyResult result = copy_data(in, out, static_cast<uint64_t>(extent.hole - here), block, nullptr, copied);
        here += static_cast<off_t>(copied);
        if (result != CopyResult::ok) return result;
        if (here < extent.hole) break;  // shrunk while copied
    }
    done = static_cast<uint64_t>(here - start);
    return CopyResult::ok;
}

// A hole skipped at the end of the output still counts towards its size.
bool settle_output_size(int out)
{
    const off_t end = system_calls.lseek(out, 0, SEEK_CUR);
    struct stat info {};
    if (end < 0 || system_calls.fstat(out, &info) != 0) return false;
    return info.st_size >= end || system_calls.ftruncate(out, end) == 0;
}

// Copies up to `wanted` bytes; `copied` tells how many were. Bytes that
// extend a CRC must pass through user space: no kernel copy, no holes.
CopyResult copy_up_to(int in, int out, uint64_t wanted, CopyBlock block, uint32_t* crc, uint64_t& copied)
{
    copied = 0;
    CopyResult result = crc == nullptr ? copy_regular(in, out, wanted, block, copied) : CopyResult::ok;
    if (result != CopyResult::ok) return result;
    // Whatever the walk above left: all of it for other file kinds, or bytes
    // past the size seen at the start.
    uint64_t rest = 0;
    result = copy_data(in, out, wanted - copied, block, crc, rest);
    copied += rest;
    if (result != CopyResult::ok) return result;
    return settle_output_size(out) ? CopyResult::ok : CopyResult::write_error;
}

}  // namespace

CopyResult copy_to_end(int in, int out, CopyBlock block, uint32_t* crc)
{
    struct stat before {};
    if (system_calls.fstat(in, &before) != 0) return CopyResult::read_error;
    const off_t start = system_calls.lseek(in, 0, SEEK_CUR);
    if (start < 0) return CopyResult::read_error;
    uint64_t copied = 0;
    const CopyResult result = copy_up_to(in, out, UINT64_MAX, block, crc, copied);
    if (result != CopyResult::ok || !S_ISREG(before.st_mode)) return result;
    struct stat after {};
    if (system_calls.fstat(in, &after) != 0) return CopyResult::read_error;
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
    struct stat info {};
    if (system_calls.fstat(fd, &info) != 0) return false;
    id = FileId{info.st_dev, info.st_ino};
    return true;
}

bool file_id_of_path(const char* name, FileId& id)
{
    struct stat info {};
    if (system_calls.stat(name, &info) != 0) return false;
    id = FileId{info.st_dev, info.st_ino};
    return true;
}

int64_t get_filesize(int fd)
{
    struct stat info {};
    if (system_calls.fstat(fd, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

std::string directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

const char* entry_name_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

namespace {

bool is_numbered_name(const char* name, const char* stem)
{
    const size_t stem_length = std::strlen(stem);
    if (std::strncmp(name, stem, stem_length) != 0 || name[stem_length] != '.') return false;
    const char* digits = name + stem_length + 1;
    if (*digits == '\0') return false;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
    }
    return true;
}

}  // namespace

bool numbered_files_in(const char* directory, const char* stem, std::vector<FileId>& ids)
{
    DIR* listing = system_calls.opendir(directory);
    if (listing == nullptr) return false;
    errno = 0;
    while (const dirent* entry = system_calls.readdir(listing)) {
        if (is_numbered_name(entry->d_name, stem)) {
            const std::string path = std::string(directory) + "/" + entry->d_name;
            FileId id;
            if (file_id_of_path(path.c_str(), id)) ids.push_back(id);
        }
        errno = 0;
    }
    const bool complete = errno == 0;
    return system_calls.closedir(listing) == 0 && complete;
}
