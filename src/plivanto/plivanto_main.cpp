/*
 * Guards the standard streams, converts arguments, then runs plivanto_main.
 */
#include "shared/process.h"
#include "plivanto/plivanto.h"

int main(int argc, char** argv)
{
    if (!guard_standard_streams()) return 1;
    read_arguments_as_utf8(argc, argv);
    return plivanto_main(argc, argv);
}
