#include "shared/checksum.h"

#include <zlib.h>

#if defined(PLIVANTO_HAVE_ISAL)
#include <isa-l/crc.h>
#elif defined(PLIVANTO_LIBDEFLATE)
#include <libdeflate.h>
#endif

// ISA-L first: on one core it measured four times libdeflate's speed on
// blocks of 4 KiB and more (64 against 16 GB/s, AVX-512), and at most a
// few nanoseconds behind on header lines.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
#if defined(PLIVANTO_HAVE_ISAL)
    return ::crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
#elif defined(PLIVANTO_LIBDEFLATE)
    return ::libdeflate_crc32(crc, data, size);
#else
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), size));
#endif
}

// Joining is linear in the first CRC, so a length beyond what zlib's offset
// type holds on some platforms (32 bits on Windows) is taken in steps.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length)
{
    constexpr uint64_t step = uint64_t{1} << 30;
    uLong shifted = first;
    for (; second_length > step; second_length -= step) shifted = ::crc32_combine(shifted, 0, static_cast<z_off_t>(step));
    return static_cast<uint32_t>(::crc32_combine(shifted, second, static_cast<z_off_t>(second_length)));
}
