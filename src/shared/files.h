// Checked file calls, and the one place that reaches the operating system
// for files: every call goes through the table below.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Identity of a file, for telling whether two names are one file: device
// and inode, or on Windows the volume's serial number and the file index.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The system calls the file layer makes. Tests replace entries to make one
// call fail, read short or behave as on a platform without it.
struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*write)(int fd, const void* data, size_t size);
    ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
    off_t (*seek)(int fd, off_t offset, int whence);
    int (*stat_fd)(int fd, struct stat* info);
    int (*stat_link)(const char* path, struct stat* info);  // lstat where there are links
    int (*truncate)(int fd, off_t length);
    bool (*identify)(int fd, FileId& id);
    bool (*identify_path)(const char* path, FileId& id);
    // Kernel copy between the two files' current positions.
    ssize_t (*copy_file_range)(int in, int out, size_t length);
    // A pipe for splicing, enlarged where the platform lets it.
    int (*make_pipe)(int ends[2]);
    // Moves bytes between a file's current position and a pipe.
    ssize_t (*splice)(int in, int out, size_t length);
    // Reserves a file's blocks ahead without changing its size.
    int (*reserve)(int fd, off_t offset, off_t length);
    // True when copy_file_range on this file's file system can share blocks.
    bool (*shares_blocks)(int fd);
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to);
    int (*flock)(int fd, int operation);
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

// Readies the process: a standard stream closed at start reads as empty
// and discards what is written (it is opened on the null device), so that
// no file the program opens later can take its place; the streams are in
// binary mode; a file-size limit is a failed write, not a signal. False
// when that cannot be done.
bool guard_standard_streams();

// The signals that ask a program to stop: SIGINT, SIGTERM and, where the
// platform has it, SIGHUP. `handler` is called on each.
void on_stop_signals(void (*handler)(int));

// Holds the stop signals back while it lives, where the platform can, so
// that a handler never sees a list half changed.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
#ifndef _WIN32
    sigset_t saved_{};
#endif
};

// Opens for reading, following links; never waits, even on a FIFO.
FileHandle open_for_reading(const char* name);
// True when `fd` is a regular file: the only kind read as a section.
bool is_regular_file(int fd);

enum class CreateResult { ok, cannot_create, not_regular, busy };
// Creates `name`, or truncates the regular file standing there, like
// fopen(name, "wb"), but never through a symbolic link, never into a FIFO
// or device, and never while another run holds it: the file is locked for
// as long as `handle` stays open.
CreateResult create_output(const char* name, FileHandle& handle);
// Creates a file that must not exist yet, never through a link.
FileHandle create_new(const char* name);
bool remove_file(const char* name);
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
bool write_all(int fd, const void* data, size_t size);
// Writes all of `data` at `offset` without moving the file position.
bool write_at(int fd, const void* data, size_t size, int64_t offset);
// Moves to `offset` from the start.
bool seek_to(int fd, int64_t offset);

// The pipe that splicing copies go through.
inline constexpr size_t pipe_capacity = size_t{1} << 20;

// The block the copies below read into where the kernel cannot copy;
// owned by the caller so that one block serves a whole run.
using CopyBlock = std::span<unsigned char>;
inline constexpr size_t copy_block_size = size_t{1} << 17;

enum class CopyResult { ok, read_error, write_error, input_changed };
// Appends everything from `in`'s current position to its end onto `out`,
// in the kernel where it can, through `block` otherwise. Holes in `in`
// stay holes in `out`. A regular file whose size changes meanwhile is
// `input_changed`: what was copied is not the file. When `crc` is given,
// every byte passes through `block` and extends it (CRC-32).
CopyResult copy_to_end(int in, int out, CopyBlock block, uint32_t* crc = nullptr);
// Copies exactly `length` bytes from `in`'s current position; an input that
// ends sooner is a read error (never `input_changed`).
CopyResult copy_exactly(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc = nullptr);
// Reads to the end through `block`, extending `crc` (nullptr: no CRC), and
// counts the bytes; -1 on a read error.
int64_t read_to_end(int in, CopyBlock block, uint32_t* crc);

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

// Writes gathered into large blocks, so that many small payloads cost few
// system calls. After a failed write nothing more is written.
class GatheredOutput {
public:
    explicit GatheredOutput(int fd);
    int fd() const { return fd_; }
    // False when a write failed.
    bool append(const void* data, size_t size);
    // Writes what is gathered; false when a write failed.
    bool flush();

private:
    static constexpr size_t capacity = size_t{1} << 20;
    int fd_;
    bool failed_ = false;
    size_t used_ = 0;
    std::vector<unsigned char> buffer_;
};

// The directory part of `path` as the file system sees it, "." when there
// is none. Only the platform's own separator counts here: on Linux '\' and
// ':' are ordinary characters of a file name.
std::string native_directory_of(const char* path);
// The part of `path` after that directory.
const char* native_entry_name_of(const char* path);

// Adds the identities of every file in `directory` named `stem`, a '.' and
// one or more digits (the sections of a split that lie there) to `ids`.
// False when the directory cannot be listed.
bool numbered_files_in(const char* directory, const char* stem, std::vector<FileId>& ids);

// The numbers, sorted, of the names in `directory` made of `stem`, a '.'
// and digits: the sections that may lie there. False when it cannot be
// listed.
bool section_numbers_in(const char* directory, const char* stem, std::vector<int32_t>& numbers);
