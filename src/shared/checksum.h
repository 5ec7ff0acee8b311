// CRC-32 as zip, 7-Zip and crc32(1) compute it: through ISA-L where it is
// installed, libdeflate or zlib otherwise, each in a file of its own that
// CMake chooses; CRCs are joined by zlib (checksum.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// `crc` extended over `size` more bytes; 0 is the CRC of nothing.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// The CRC of A followed by B, from the CRC of each and B's length.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length);
