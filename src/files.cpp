#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (fd_ >= 0) ::close(fd_);
}

bool FileHandle::close()
{
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

FileHandle open_for_reading(const char* name)
{
    return FileHandle(::open(name, O_RDONLY | O_CLOEXEC));
}

FileHandle create_for_writing(const char* name)
{
    return FileHandle(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

ssize_t read_some(int fd, void* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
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

bool write_all(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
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

namespace {

// Copies `length` bytes at the current positions in the kernel; returns how
// many it copied, fewer when the kernel copy cannot serve these files.
uint64_t kernel_copy_extent(int in, int out, uint64_t length)
{
    uint64_t copied = 0;
    while (copied < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<uint64_t>(n);
    }
    return copied;
}

// Copies up to `wanted` bytes while the input's known size lasts, in the
// kernel, and returns how many it copied. A hole in the input is skipped,
// leaving a hole in the output, so a sparse section costs no time or disk.
// It stops short where the kernel cannot serve these files; any other
// trouble is left to the block copy that follows, which tells a read
// failure from a write failure. The input's position always follows the
// bytes copied.
uint64_t kernel_copy(int in, int out, uint64_t wanted)
{
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    const off_t start = ::lseek(in, 0, SEEK_CUR);
    if (start < 0 || start >= info.st_size) return 0;
    const uint64_t limit = std::min(wanted, static_cast<uint64_t>(info.st_size - start));
    uint64_t done = 0;
    while (done < limit) {
        const off_t here = start + static_cast<off_t>(done);
        const off_t left = static_cast<off_t>(limit - done);
        off_t data = ::lseek(in, here, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            // Only a hole up to the end, unless the file has shrunk meanwhile:
            // then there is nothing more to copy, and no hole to invent.
            struct stat now {};
            if (::fstat(in, &now) != 0 || now.st_size <= here) return done;
            data = std::min<off_t>(now.st_size, here + left);
        } else if (data < 0) {
            data = here;  // no hole map: take it all as data
        }
        off_t hole = ::lseek(in, std::max(data, here), SEEK_HOLE);
        if (hole < 0) hole = here + left;
        if (::lseek(in, here, SEEK_SET) != here) return done;
        if (data > here) {
            const off_t gap = std::min(data - here, left);
            if (::lseek(out, gap, SEEK_CUR) < 0) return done;
            if (::lseek(in, here + gap, SEEK_SET) != here + gap) {
                // Keep both positions on the bytes copied so far.
                (void)::lseek(out, -gap, SEEK_CUR);  // best effort: the copy stops here anyway
                return done;
            }
            done += static_cast<uint64_t>(gap);
            continue;
        }
        const auto extent = static_cast<uint64_t>(std::min(std::max(hole - here, off_t{1}), left));
        const uint64_t copied = kernel_copy_extent(in, out, extent);
        done += copied;
        if (copied < extent) break;
    }
    return done;
}

// A hole skipped at the end of the output still counts towards its size.
bool settle_output_size(int out)
{
    const off_t end = ::lseek(out, 0, SEEK_CUR);
    struct stat info {};
    if (end < 0 || ::fstat(out, &info) != 0) return false;
    return info.st_size >= end || ::ftruncate(out, end) == 0;
}

// Copies up to `wanted` bytes; `copied` tells how many were.
CopyResult copy_up_to(int in, int out, uint64_t wanted, uint64_t& copied)
{
    copied = kernel_copy(in, out, wanted);
    // The block copy finishes whatever the kernel copy left: all of it on
    // other platforms or file kinds, or bytes past the size seen above.
    static unsigned char block[1 << 17];
    while (copied < wanted) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(wanted - copied, sizeof block));
        const ssize_t n = read_some(in, block, chunk);
        if (n < 0) return CopyResult::read_error;
        if (n == 0) break;
        if (!write_all(out, block, static_cast<size_t>(n))) return CopyResult::write_error;
        copied += static_cast<uint64_t>(n);
    }
    return settle_output_size(out) ? CopyResult::ok : CopyResult::write_error;
}

}  // namespace

CopyResult copy_to_end(int in, int out)
{
    uint64_t copied = 0;
    return copy_up_to(in, out, UINT64_MAX, copied);
}

CopyResult copy_exactly(int in, int out, uint64_t length)
{
    uint64_t copied = 0;
    const CopyResult result = copy_up_to(in, out, length, copied);
    if (result == CopyResult::ok && copied < length) return CopyResult::read_error;
    return result;
}

bool file_id_of(int fd, FileId& id)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    id = FileId{info.st_dev, info.st_ino};
    return true;
}

bool file_id_of_path(const char* name, FileId& id)
{
    struct stat info {};
    if (::stat(name, &info) != 0) return false;
    id = FileId{info.st_dev, info.st_ino};
    return true;
}

int64_t get_filesize(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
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

std::vector<FileId> numbered_files_in(const char* directory, const char* stem)
{
    std::vector<FileId> ids;
    DIR* listing = ::opendir(directory);
    if (listing == nullptr) return ids;
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_numbered_name(entry->d_name, stem)) continue;
        const std::string path = std::string(directory) + "/" + entry->d_name;
        FileId id;
        if (file_id_of_path(path.c_str(), id)) ids.push_back(id);
    }
    ::closedir(listing);
    return ids;
}
