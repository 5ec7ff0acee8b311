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

// Copies in the kernel up to `wanted` bytes while the input's known size
// lasts, and returns how many it copied. It stops short when the kernel
// copy cannot serve these files; any other trouble is left to the block
// copy that follows, which tells a read failure from a write failure.
uint64_t kernel_copy(int in, int out, uint64_t wanted)
{
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    const off_t position = ::lseek(in, 0, SEEK_CUR);
    if (position < 0 || position >= info.st_size) return 0;
    uint64_t remaining = std::min(wanted, static_cast<uint64_t>(info.st_size - position));
    uint64_t copied = 0;
    while (remaining > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        remaining -= static_cast<uint64_t>(n);
        copied += static_cast<uint64_t>(n);
    }
    return copied;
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
    return CopyResult::ok;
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
