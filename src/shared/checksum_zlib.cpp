// crc32_update through zlib, which every build links: what CMake compiles
// where neither ISA-L nor libdeflate is found (the Windows build).
#include "shared/checksum.h"

#include <zlib.h>

uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), size));
}
