// Thin, checked wrappers over the POSIX file calls the program needs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Reads until `size` bytes, end of file or an error; returns the count, or
// -1 on an error.
ssize_t read_fully(int fd, void* buffer, size_t size);
// Reads what is there (at least one byte unless at end); -1 on an error.
ssize_t read_some(int fd, void* buffer, size_t size);
bool write_all(int fd, const void* data, size_t size);

enum class CopyResult { ok, read_error, write_error };
// Appends everything from `in`'s current position to its end onto `out`,
// in the kernel where it can, in large blocks otherwise.
CopyResult copy_to_end(int in, int out);
// Copies exactly `length` bytes from `in`'s current position; an input that
// ends sooner is a read error.
CopyResult copy_exactly(int in, int out, uint64_t length);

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

// Identities of every file in `directory` named `stem`, a '.' and one or
// more digits: the sections of a split that lie there.
std::vector<FileId> numbered_files_in(const char* directory, const char* stem);
