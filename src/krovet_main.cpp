#include <csignal>

#include "files.h"
#include "krovet.h"

int main(int argc, char** argv)
{
    // A file-size limit must show up as a failed write that we report.
    // Should that fail, the limit still ends the run by signal: never as a
    // success.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    if (!guard_standard_streams()) return 1;
    return krovet_main(argc, argv);
}
