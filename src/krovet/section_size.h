// A section size as typed: bytes, with the suffixes split(1) takes.
#pragma once

#include <cstdint>
#include <optional>

// Decimal digits, perhaps with a fraction ("1.5"), and an optional suffix
// in either case: K, M, G, T and KiB, MiB, GiB, TiB are powers of 1024,
// KB, MB, GB, TB powers of 1000. A fraction is rounded down to a byte.
// Nothing when malformed, zero or beyond 2^64 - 1.
std::optional<uint64_t> parse_section_size(const char* text);
