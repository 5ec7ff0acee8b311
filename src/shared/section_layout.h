// How krovet lays a section out before its payload, and how --heal lays
// it out again: the header line it writes, with its check values and its
// own check, and in an aligned set the NUL fill after it up to the payload's
// block.
#pragma once

#include <cstdint>
#include <string>

#include "shared/section.h"

// ---- writing a header ----

// A name can be carried in a header field only without whitespace or ';'.
bool fits_header_field(const std::string& name);

// "KROVET;<name>;<n>;<last>;<offset>;<own>;<running>;<header>" and CR LF,
// where <header> is the CRC-32 of the line before its ';'; the offset is the
// header's own length, which does not depend on the check values.
std::string section_header(const std::string& name, uint64_t n, uint64_t last, const CheckValues& check = {});

// ---- aligned sets ----

// An aligned set starts every payload on a block of this size, and every
// payload but the last is a whole number of them: each block of the
// rebuilt file can then be one of a section's own, which a file system
// can share instead of copying.
inline constexpr uint64_t alignment_block = 4096;
// The first multiple of the block at or after `length`.
uint64_t aligned_offset(uint64_t length);

// All that comes before a section's payload. Unaligned it is the header
// line alone; aligned, the line's offset is aligned_offset of its length,
// and NUL fill follows the line up to it. Check values cover the payload
// only, never the fill.
std::string header_and_fill(const std::string& name, uint64_t n, uint64_t last, bool aligned,
                         const CheckValues& check = {});
// The payload a section of `section_size` holds after a head of
// `head_size`: all that is left, or, aligned, the whole blocks of it; 0
// when there is no room.
uint64_t payload_room(uint64_t section_size, uint64_t head_size, bool aligned);
