// Combines arbitrary sections (combine_input.h) in a directory in memory:
// fast, but without links, holes or the kernel's copies, which
// fuzz_combine_files keeps.
#include "combine_input.h"
#include "fuzz_support.h"
#include "memory_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const memory_files::Installed files;
    combine_input(data, size);
    // Whatever way the run ended, it closed what it opened.
    if (memory_files::open_handles() != 0) __builtin_trap();
    return 0;
}
