// Copies between files: in the kernel where it can, keeping holes, with a
// CRC-32 read beside the copy (on threads of its own) or through the
// caller's block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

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
// copy_to_end, whose failure ends the run: a read error or an input that
// changed as "Error reading file" naming `in_name`, a write error as
// "Error writing file" naming `out_name`.
void copy_to_end_or_fail(int in, int out, CopyBlock block, const char* in_name, const char* out_name,
                         uint32_t* crc = nullptr);

// copy_exactly, whose failure ends the run as copy_to_end_or_fail's does.
void copy_exactly_or_fail(int in, int out, uint64_t length, CopyBlock block, const char* in_name,
                          const char* out_name);

// Copies exactly `length` bytes from `in`'s current position; an input that
// ends sooner is a read error (never `input_changed`).
CopyResult copy_exactly(int in, int out, uint64_t length, CopyBlock block, uint32_t* crc = nullptr);

// Called with each block's bytes as they are read.
using BlockVisitor = std::function<void(const unsigned char* data, size_t size)>;
// Reads to the end through `block`, extending `crc` (nullptr: no CRC) and
// showing each block read to `each` (when given), and counts the bytes; -1
// on a read error. Where only the CRC is wanted, a regular file larger than
// the block is read in slices on several threads instead.
int64_t read_to_end(int in, CopyBlock block, uint32_t* crc, const BlockVisitor& each = {});
