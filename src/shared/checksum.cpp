// Joining CRCs, by zlib in every build. crc32_update has one file for each
// library that computes it (checksum_isal.cpp, checksum_libdeflate.cpp,
// checksum_zlib.cpp): CMake compiles the fastest the build has.
#include "shared/checksum.h"

#include <zlib.h>

// Joining is linear in the first CRC, so a length beyond what zlib's offset
// type holds on some platforms (32 bits on Windows) is taken in steps.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length)
{
    constexpr uint64_t step = uint64_t{1} << 30;
    uLong shifted = first;
    for (; second_length > step; second_length -= step) shifted = ::crc32_combine(shifted, 0, static_cast<z_off_t>(step));
    return static_cast<uint32_t>(::crc32_combine(shifted, second, static_cast<z_off_t>(second_length)));
}
