/*
 * Returns 1 unless the standard streams could be guarded, then runs plivanto_main.
 */
#include "shared/process.h"
#include "plivanto/plivanto.h"

int main(int argc, char** argv)
{
    if (!guard_standard_streams()) return 1;
    return plivanto_main(argc, argv);
}
