// The one place that reaches the operating system for files: every call
// goes through the table below.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "shared/file_id.h"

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
    int (*stat_path)(const char* path, struct stat* info);  // stat: what a link names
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

// The platform's own calls (sys_posix.cpp or sys_win32.cpp).
SystemCalls platform_calls();
// The calls in use; platform_calls() unless a test has replaced some.
extern SystemCalls system_calls;
