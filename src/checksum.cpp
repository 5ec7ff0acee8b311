/*
 * Extends CRC-32 values through libdeflate or zlib, as the build chooses, and joins them through
 * zlib in both.
 */
#include "checksum.h"

#include <zlib.h>

#ifdef PLIVANTO_LIBDEFLATE
#include <libdeflate.h>
#endif

uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
#ifdef PLIVANTO_LIBDEFLATE
    return ::libdeflate_crc32(crc, data, size);
#else
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), size));
#endif
}

uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length)
{
    // Needs the second part's length, not its bytes.
    return static_cast<uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}
