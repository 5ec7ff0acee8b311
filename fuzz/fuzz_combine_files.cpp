// Combines arbitrary sections (combine_input.h) on disk, in a scratch
// directory: slower than fuzz_combine, but through the platform's own
// calls, with holes in sparse sections and the kernel's copies.
#include "combine_input.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    clear_directory();
    combine_input(data, size);
    return 0;
}
