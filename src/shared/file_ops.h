// Checked file calls: opening, creating, reading, writing and looking at
// files, each through the system-call table.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "shared/file_id.h"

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

// Opens for reading, following links; never waits, even on a FIFO.
FileHandle open_for_reading(const char* name);
// True when `fd` is a regular file: the only kind read as a section.
bool is_regular_file(int fd);
// True when the open that just failed failed for want of descriptors or
// memory: the file may well be there, and reading it failed.
bool open_ran_out_of_resources();

enum class CreateResult { ok, cannot_create, not_regular, busy };
// Looks at what stands under `name` before a new file takes its place:
// nothing, or a regular file that may be written and that no other run
// holds, which is then held (locked) in `standing` until it is replaced. A
// link (even a dangling one), a FIFO, a device or a directory is
// `not_regular`, and is left as it is.
CreateResult claim_output_name(const char* name, FileHandle& standing);
// Takes an exclusive lock on `fd` at once; false when another run holds one.
bool lock_exclusively(int fd);
// Creates a file that must not exist yet, never through a link.
FileHandle create_new(const char* name);
// Opens a file for writing, made when missing; never through a link, and
// never waiting, even on a FIFO. Nothing is written or cut.
FileHandle open_or_create(const char* name);
// Opens for writing a file this run made, if `name` is still the file
// `expected`; closed otherwise.
FileHandle reopen_for_writing(const char* name, const FileId& expected);
bool remove_file(const char* name);
// True when `name` names a regular file, through links; nothing is opened.
bool names_regular_file(const char* name);
// True when `name` itself, never what a link names, is a regular file;
// `id` is its identity where one look at the name tells it, and zero where
// only an open file's does (Windows).
bool is_regular_file_itself(const char* name, FileId& id);
// Opens `name` for reading only where it is a regular file: never through
// a link, never waiting, even on a FIFO; closed otherwise. Out of
// descriptors or memory the run fails reading it, as open_to_read's does.
FileHandle open_regular_for_reading(const char* name);
// True when `name` names a directory, through links.
bool names_directory(const char* name);
// True when something, a link included, stands under `name`.
bool name_exists(const char* name);
bool rename_file(const char* from, const char* to);
// False when a directory stands under `name`, which no rename can replace.
bool can_be_replaced(const char* name);

// Reads until `size` bytes, end of file or an error; returns the count, or
// -1 on an error.
ssize_t read_fully(int fd, void* buffer, size_t size);
// Reads what is there (at least one byte unless at end); -1 on an error.
ssize_t read_some(int fd, void* buffer, size_t size);
// Reads at `offset` without moving the file position; -1 on an error.
ssize_t read_at(int fd, void* buffer, size_t size, int64_t offset);
// Reads all `size` bytes at `offset`, however many reads that takes; false
// on an error or where the file ends sooner.
bool read_exactly_at(int fd, void* buffer, size_t size, int64_t offset);
bool write_all(int fd, const void* data, size_t size);
// Writes all of `data` at `offset` without moving the file position.
bool write_at(int fd, const void* data, size_t size, int64_t offset);
// Moves to `offset` from the start.
bool seek_to(int fd, int64_t offset);
// Cuts or extends the open file to `size` bytes.
bool set_file_size(int fd, int64_t size);

bool file_id_of(int fd, FileId& id);
// False when the name does not exist (or cannot be looked at).
bool file_id_of_path(const char* name, FileId& id);

// Size in bytes of an open file, or -1.
int64_t get_filesize(int fd);

// What one look at an open file tells.
struct FileInfo {
    bool regular = false;
    FileId id;
    int64_t size = 0;
};
bool file_info(int fd, FileInfo& info);

// What opening a file to read it as a section, a piece or a recovery
// section found.
enum class Opened { regular, missing, other_kind };
// Opens `name` for reading (through links, never waiting, even on a FIFO),
// open in `file` with its facts in `info` only where it is a regular file;
// `other_kind` where something else stands there (a directory, a device),
// `missing` where nothing can be opened. Out of descriptors or memory, or
// when the open file cannot be looked at, the run fails reading it: the
// file may well be there, and is never taken for missing.
Opened open_to_read(const char* name, FileHandle& file, FileInfo& info);
// The same where only a regular file matters: closed otherwise.
FileHandle open_regular_file(const char* name, FileInfo& info);
