/*
 * Exits with 1 unless guard_standard_streams succeeds, then runs krovet_main.
 */
#include "shared/process.h"
#include "krovet/krovet.h"

int main(int argc, char** argv)
{
    if (!guard_standard_streams()) return 1;
    return krovet_main(argc, argv);
}
