// Decodes arbitrary text as the rebuilt file of a "-u" run, in a directory
// in memory.
#include "fuzz_support.h"
#include "memory_files.h"
#include "plivanto/combine_state.h"
#include "plivanto/input_files.h"
#include "plivanto/uudecoder.h"
#include "shared/failure.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const memory_files::Installed files;
    write_file("IN.UUE", data, size);
    reset_state();
    reset_input_files();
    if (!set_infilename("IN.UUE")) __builtin_trap();
    try {
        do_uudecode();
    } catch (const Failure& failure) {
        // Every way out is one of the documented statuses.
        const int s = failure.status;
        if (s != 1 && s != 3 && s != 5 && s != 10) __builtin_trap();
    }
    if (memory_files::open_handles() != 0) __builtin_trap();
    return 0;
}
