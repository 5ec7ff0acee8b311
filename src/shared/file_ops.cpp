/*
 * Thin operations on file descriptors over the system_calls table: a handle that owns its
 * descriptor, opens with different rules about links and existing files, questions about a name or
 * an open file, and loops that finish partial reads and writes. Failures come back as false, -1 or
 * a handle that is not open; only open_regular_for_reading, open_to_read and open_regular_file can
 * end the run, through fail_reading. Where the kind or identity of a file matters after an open,
 * it is asked of the descriptor, so a name that changes in between cannot mislead.
 */
#include "shared/file_ops.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "shared/failure.h"
#include "shared/platform.h"
#include "shared/system_calls.h"

// The source is left with -1, so its destructor cannot close the descriptor that moved here.
// Without the self-check, assigning a handle to itself would close its own file.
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

// The field is cleared before the call, so the destructor does not close the number again even
// when this close fails. A handle that holds nothing succeeds.
bool FileHandle::close()
{
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || system_calls.close(fd) == 0;
}

FileHandle open_for_reading(const char* name)
{
    // Without O_NONBLOCK opening a FIFO waits for a writer; on a regular
    // file the flag changes nothing.
    return FileHandle(system_calls.open(name, O_RDONLY | open_no_wait | open_no_inherit, 0));
}

// Reads errno, so it has to follow the failed open directly, before another call can change it.
bool open_ran_out_of_resources()
{
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
}

bool is_regular_file(int fd)
{
    struct stat info {};
    return system_calls.stat_fd(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// With ok, `standing` tells the cases apart: untouched when the name is free, otherwise holding
// the locked file.
CreateResult claim_output_name(const char* name, FileHandle& standing)
{
    if (!name_exists(name)) return CreateResult::ok;
    // Opened for writing, though never written: only a file that could be
    // written is replaced. No O_CREAT: what stands there is looked at, and
    // left as it is unless it is a regular file no other run holds.
    FileHandle file(system_calls.open(name, O_WRONLY | open_no_follow | open_no_wait | open_no_inherit, 0));
    // ELOOP comes from a symbolic link that the open refuses to follow, ENXIO from a FIFO without
    // a reader.
    if (!file.is_open()) return errno == ELOOP || errno == ENXIO ? CreateResult::not_regular : CreateResult::cannot_create;
    if (!is_regular_file(file.fd())) return CreateResult::not_regular;
    if (!lock_exclusively(file.fd())) return errno == EWOULDBLOCK ? CreateResult::busy : CreateResult::cannot_create;
    // The lock belongs to the open file, so it lasts only while `standing` keeps it open.
    standing = std::move(file);
    return CreateResult::ok;
}

bool lock_exclusively(int fd)
{
    return system_calls.flock(fd, lock_exclusive_now) == 0;
}

// O_EXCL fails on any existing name, even a dangling link, so an open handle means this call made
// the file.
FileHandle create_new(const char* name)
{
    return FileHandle(system_calls.open(name, O_WRONLY | O_CREAT | O_EXCL | open_no_follow | open_no_inherit, 0666));
}

// There is no O_TRUNC: a file already there keeps its contents.
FileHandle open_or_create(const char* name)
{
    return FileHandle(
        system_calls.open(name, O_WRONLY | O_CREAT | open_no_follow | open_no_wait | open_no_inherit, 0666));
}

FileHandle reopen_for_writing(const char* name, const FileId& expected)
{
    FileHandle file(system_calls.open(name, O_WRONLY, 0));
    FileId id;
    // A different file under the name is closed again by the handle's destructor, with nothing
    // written to it.
    if (!file.is_open() || !file_id_of(file.fd(), id) || !(id == expected)) return FileHandle{};
    return file;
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

bool names_regular_file(const char* name)
{
    struct stat info {};
    return system_calls.stat_path(name, &info) == 0 && S_ISREG(info.st_mode);
}

bool is_regular_file_itself(const char* name, FileId& id)
{
    struct stat info {};
    if (system_calls.stat_link(name, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // An inode of 0 gives the empty id, without the device; two such ids compare equal.
    id = info.st_ino == 0 ? FileId{} : FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

FileHandle open_regular_for_reading(const char* name)
{
    FileHandle file(system_calls.open(name, O_RDONLY | open_no_follow | open_no_wait | open_no_inherit, 0));
    // A shortage of descriptors or memory says nothing about the file, so it must not pass for a
    // missing one.
    if (!file.is_open() && open_ran_out_of_resources()) fail_reading(name);
    if (file.is_open() && !is_regular_file(file.fd())) return FileHandle();
    return file;
}

bool names_directory(const char* name)
{
    struct stat info {};
    return system_calls.stat_path(name, &info) == 0 && S_ISDIR(info.st_mode);
}

// A dangling link counts as existing, since the link itself is looked at.
bool name_exists(const char* name)
{
    struct stat info {};
    return system_calls.stat_link(name, &info) == 0;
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

// A short count means the input ended: with 7 bytes left and 10 asked for, the rounds read 7, then
// 0, and 7 is returned. An error gives -1 even after some bytes were read.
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

// Unlike read_fully, an end before `size` bytes is a failure.
bool read_exactly_at(int fd, void* buffer, size_t size, int64_t offset)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = read_at(fd, bytes, size, offset);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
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
        // Writing 0 bytes sets no errno, so one is supplied for callers that look at it; trying
        // again could loop forever.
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

bool set_file_size(int fd, int64_t size)
{
    return size >= 0 && system_calls.truncate(fd, static_cast<off_t>(size)) == 0;
}

bool seek_to(int fd, int64_t offset)
{
    // Comparing the position reached also catches an offset that off_t cannot hold.
    return offset >= 0 && system_calls.seek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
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
    return identity_of(fd, status, info.id);
}

int64_t get_filesize(int fd)
{
    struct stat info {};
    if (system_calls.stat_fd(fd, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

Opened open_to_read(const char* name, FileHandle& file, FileInfo& info)
{
    file = open_for_reading(name);
    if (!file.is_open()) {
        if (open_ran_out_of_resources()) fail_reading(name);
        return Opened::missing;
    }
    if (!file_info(file.fd(), info)) fail_reading(name);
    if (info.regular) return Opened::regular;
    // Closes the descriptor, so `file` is open exactly when the answer is regular; `info` stays
    // filled in.
    file = FileHandle();
    return Opened::other_kind;
}

// The result can be dropped because a missing file and another kind both leave the handle closed.
FileHandle open_regular_file(const char* name, FileInfo& info)
{
    FileHandle file;
    (void)open_to_read(name, file, info);
    return file;
}
