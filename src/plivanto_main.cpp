#include <csignal>

#include "files.h"
#include "plivanto.h"

int main(int argc, char** argv)
{
    // A file-size limit must show up as a failed write that we report,
    // not as a silent kill.
    // Should that fail, the limit still ends the run by signal: never as a
    // success.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    if (!guard_standard_streams()) return 1;
    return plivanto_main(argc, argv);
}
