// Checked file calls, and the one place that reaches the operating system
// for files: every call goes through the table below.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The system calls the file layer makes. Tests replace entries to make one
// call fail, read short or behave as on a platform without it.
struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*write)(int fd, const void* data, size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat* info);
    int (*stat)(const char* path, struct stat* info);
    int (*ftruncate)(int fd, off_t length);
    // Kernel copy between the two files' current positions.
    ssize_t (*copy_file_range)(int in, int out, size_t length);
    int (*unlink)(const char* path);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* listing);
    int (*closedir)(DIR* listing);
};

// The platform's own calls.
SystemCalls platform_calls();
// The calls in use; platform_calls() unless a test has replaced some.
extern SystemCalls system_calls;

// Owns a file descriptor; closes it when dropped (on a failure path).
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close();

private:
    int fd_ = -1;
};

FileHandle open_for_reading(const char* name);
// Creates or truncates, like fopen(name, "wb").
FileHandle create_for_writing(const char* name);
bool remove_file(const char* name);

// Reads until `size` bytes, end of file or an error; returns the count, or
// -1 on an error.
ssize_t read_fully(int fd, void* buffer, size_t size);
// Reads what is there (at least one byte unless at end); -1 on an error.
ssize_t read_some(int fd, void* buffer, size_t size);
// Reads at `offset` without moving the file position; -1 on an error.
ssize_t read_at(int fd, void* buffer, size_t size, int64_t offset);
bool write_all(int fd, const void* data, size_t size);
// Moves to `offset` from the start.
bool seek_to(int fd, int64_t offset);

// The block the copies below read into where the kernel cannot copy;
// owned by the caller so that one block serves a whole run.
using CopyBlock = std::span<unsigned char>;
inline constexpr size_t copy_block_size = size_t{1} << 17;

enum class CopyResult { ok, read_error, write_error };
// Appends everything from `in`'s current position to its end onto `out`,
// in the kernel where it can, through `block` otherwise. Holes in `in`
// stay holes in `out`.
CopyResult copy_to_end(int in, int out, CopyBlock block);
// Copies exactly `length` bytes from `in`'s current position; an input that
// ends sooner is a read error.
CopyResult copy_exactly(int in, int out, uint64_t length, CopyBlock block);

// Identity of a file, for telling whether two names are one file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
bool file_id_of(int fd, FileId& id);
// False when the name does not exist (or cannot be looked at).
bool file_id_of_path(const char* name, FileId& id);

// Size in bytes of an open file, or -1.
int64_t get_filesize(int fd);

// The directory part of `path` as the file system sees it, "." when there
// is none. Only the platform's own separator counts here: on Linux '\' and
// ':' are ordinary characters of a file name.
std::string directory_of(const char* path);
// The part of `path` after that directory.
const char* entry_name_of(const char* path);

// Adds the identities of every file in `directory` named `stem`, a '.' and
// one or more digits (the sections of a split that lie there) to `ids`.
// False when the directory cannot be listed.
bool numbered_files_in(const char* directory, const char* stem, std::vector<FileId>& ids);
