// What differs between the platforms besides the system-call table, for
// the modules of src/shared only. sys_posix.cpp and sys_win32.cpp each
// define all of it; the build compiles one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "shared/file_id.h"
#include "shared/signal_mask.h"
#include "shared/system_calls.h"

// ---- opening and locking files

// Open flags a platform may lack, 0 there: no following a final link
// (O_NOFOLLOW), no waiting for a FIFO's writer (O_NONBLOCK), no handing
// the descriptor to programs started later (O_CLOEXEC).
extern const int open_no_follow;
extern const int open_no_wait;
extern const int open_no_inherit;
// The flock operation for an exclusive lock that never waits.
extern const int lock_exclusive_now;

// The identity of the open file `fd`, whose status is `status`.
bool identity_of(int fd, const struct stat& status, FileId& id);

// ---- the process

// True when the standard stream `fd` (0, 1 or 2) was not open at start.
bool standard_stream_is_closed(int fd);
// The device that reads as empty and discards writes.
extern const char* const null_device;
// Where the platform would turn LF into CR LF on the console, it no longer
// does.
void standard_streams_in_binary_mode();

// SIGINT, SIGTERM and the platform's third way to ask a program to stop.
std::span<const int> stop_signals();
// Blocks the stop signals and keeps the blocked set as it was in `saved`;
// the release puts that set back. Nothing at all where signals cannot be
// held back.
void hold_stop_signals(SignalMask& saved);
void release_stop_signals(const SignalMask& saved);

// This process's number, and whether the process `id` still runs (as far
// as can be told: true when unsure).
int64_t own_process_id();
bool process_exists(int64_t id);

// True where the console may take the bytes 0x80 to 0x9F for controls;
// false on a Windows console, where they are its code page's letters.
bool console_takes_c1_bytes_as_controls();

// ---- the console

// True when standard error is a terminal. On Windows: a console (the NUL
// device is a character device too, and no console).
bool standard_error_is_terminal();
// True when standard output is a terminal (a console).
bool standard_output_is_terminal();
// A second descriptor for what standard output is, and standard output
// then made a copy of standard error; -1, nothing changed, when that
// cannot be done.
int move_standard_output_aside();
// True when writes to `fd` all go to its end (O_APPEND): a seek past a
// hole would not leave one there.
bool writes_append(int fd);

// Asks the terminal on standard error to take the escape codes that erase
// a line ("\r\033[K"): true when it does. `saved` keeps the console's mode
// as it was, for restore_standard_error_mode.
bool standard_error_takes_escapes(uint32_t& saved);
void restore_standard_error_mode(uint32_t saved);
// Where the C library would write standard output to the console
// unbuffered, a character at a time, it buffers it in full instead: the
// report goes out at each flush (before a prompt, and at the end).
void buffer_standard_output();

// ---- the copies

// True when the table copies between files in the kernel (splicing or
// copy_file_range): only then is a CRC read beside the copy worth a thread.
bool platform_has_kernel_copy();
// True when positioned reads of one file (the table's pread) may run on
// several threads at once: only then is a range's CRC read in slices on
// threads of its own.
bool platform_reads_in_parallel();
// True when `info`'s file may have holes a hole map can find: fewer blocks
// allocated than its size needs. Never where there is no hole map.
bool may_have_holes(const struct stat& info);
// The seek origins of the hole map (SEEK_DATA, SEEK_HOLE); never passed
// where may_have_holes() is always false.
extern const int seek_data;
extern const int seek_hole;

// ---- names

// The last character of `path` that ends a directory part, or nullptr.
const char* last_native_separator(const char* path);
// How much of `path` names its directory when the platform's drive rules
// say so (`separator` is its last separator), or 0 when they do not apply.
size_t drive_directory_length(const char* path, const char* separator);
// True when names in `directory` are found whatever their case.
bool names_ignore_case(const char* directory);
// True where the system keeps device and stream names for itself (CON,
// NUL, "A:B", ...), so that no output may take one.
bool platform_reserves_device_names();
// A name read from a file, as this platform's names are kept: UTF-8 as it
// is; on Windows, bytes that are no UTF-8 were written by a DOS program
// and are read in the OEM code page. Elsewhere the bytes stay as they are.
std::string name_as_utf8(const std::string& name);

// ---- the command line

// The arguments as UTF-8, where the platform hands them over otherwise
// (Windows: its ANSI code page); unchanged elsewhere.
void arguments_as_utf8(int& argc, char**& argv);
