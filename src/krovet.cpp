#include <csignal>

#include "split.h"

int main(int argc, char** argv)
{
    // A file-size limit must show up as a failed write that we report.
    std::signal(SIGXFSZ, SIG_IGN);
    return krovet_main(argc, argv);
}
