// crc32_update through libdeflate, several times zlib's speed: what CMake
// compiles where libdeflate is found and ISA-L is not.
#include "shared/checksum.h"

#include <libdeflate.h>

uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
    return ::libdeflate_crc32(crc, data, size);
}
