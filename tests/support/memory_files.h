// A flat directory of files held in memory, put behind the file layer's
// system calls so that a fuzz run costs no disk: the programs cannot tell
// it from a current directory of plain files without holes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace memory_files {

// While one lives every file call the programs make reaches a directory in
// memory that starts empty; the calls in use before come back when it goes,
// and with them every file it held. One at a time.
class Installed {
public:
    Installed();
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

// True while an Installed lives.
bool active();

// These reach the directory without going through the calls: for setting
// up a run and looking at what it left. Names are as the programs give them
// ("./A" is "A").
// `name` now holds `bytes`, made or replaced.
void write(const std::string& name, const std::string& bytes);
// What `name` holds; false when there is no such file.
bool read(const std::string& name, std::string& bytes);
bool rename(const std::string& from, const std::string& to);
// The names of the files there, sorted.
std::vector<std::string> names();
// Descriptors and listings still open: after a run, none should be.
size_t open_handles();

}  // namespace memory_files
