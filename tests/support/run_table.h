// A table of plivanto runs: each case the files of a scratch directory, a
// command line, and what must come of it.
#pragma once

#include <string>
#include <vector>

#include "support/section_fixtures.h"

namespace table {

using fixtures::File;
using fixtures::PrintTo;  // a case prints as its title

struct Case {
    const char* title;
    std::vector<File> files;  // written before the run
    std::vector<std::string> args;
    std::string out;  // all of standard output
    int status;
    std::vector<File> expect = {};         // files that must hold exactly these bytes
    std::vector<std::string> absent = {};  // files that must not exist
    std::string input = {};                // typed at the prompt
    std::vector<std::string> dirs = {};    // made before the files
    std::string err = {};                  // all of standard error
};

// Runs plivanto as `c` says in a scratch directory of its own and checks
// its output, its status and the files: those expected hold their bytes,
// those absent do not exist, every other file of the case is as it was
// written, and nothing of the run's own is left behind. Each failure names
// the case.
void run(const Case& c);

}  // namespace table
