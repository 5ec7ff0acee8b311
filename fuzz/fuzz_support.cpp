/*
 * Sets up the surroundings a fuzz target runs in and moves bytes between the input and its files.
 * The write, read and move helpers ask memory_files::active() on each call, so a target chooses
 * memory over disk by holding a memory_files::Installed before it uses them. clear_directory works
 * on the disk whatever is installed. Failed setup aborts, while read_file and move_file return
 * false and leave the verdict to the target.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "memory_files.h"

namespace {

// mkdtemp replaces the X's in place, so this must be a writable array; the exit handler reads the
// final path from it.
char scratch[] = "/tmp/plivanto-fuzz-XXXXXX";

void remove_scratch_directory()
{
    // This must come while the scratch directory is still current, and before rmdir, which refuses
    // a directory with entries.
    clear_directory();
    // Leaving a scratch directory behind at exit harms nothing.
    if (::chdir("/") != 0) return;
    if (::rmdir(scratch) != 0) return;
}

}  // namespace

void enter_scratch_directory()
{
    if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) std::abort();
    std::atexit(remove_scratch_directory);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
}

void clear_directory()
{
    DIR* listing = ::opendir(".");
    if (listing == nullptr) std::abort();
    // Names are gathered first, so that nothing is unlinked while the listing is still being read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        // Only plain files are ever made here; anything else is a finding.
        if (::unlink(name.c_str()) != 0) std::abort();
    }
}

void write_file(const char* name, const uint8_t* data, size_t size)
{
    if (memory_files::active()) {
        memory_files::write(name, std::string(reinterpret_cast<const char*>(data), size));
        return;
    }
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
}

void write_sparse_file(const char* name, const uint8_t* data, size_t size)
{
    if (memory_files::active()) {
        write_file(name, data, size);
        return;
    }
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    size_t at = 0;
    while (at < size) {
        size_t zeros = 0;
        while (at + zeros < size && data[at + zeros] == 0) ++zeros;
        // Shorter zero runs are written together with the nonzero bytes after them: 10 zeros and
        // then 5 other bytes make one write of 15.
        if (zeros >= 4096) {
            if (::lseek(fd, static_cast<off_t>(zeros), SEEK_CUR) < 0) std::abort();
            at += zeros;
            continue;
        }
        size_t run = zeros;
        while (at + run < size && data[at + run] != 0) ++run;
        if (::write(fd, data + at, run) != static_cast<ssize_t>(run)) std::abort();
        at += run;
    }
    // Seeking alone does not lengthen a file. A section of 8192 zeros would stay empty without
    // this.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    ::close(fd);
}

bool read_file(const char* name, std::string& bytes)
{
    if (memory_files::active()) return memory_files::read(name, bytes);
    std::ifstream file(name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
    return !file.bad() && file.is_open();
}

bool move_file(const char* from, const char* to)
{
    if (memory_files::active()) return memory_files::rename(from, to);
    return std::rename(from, to) == 0;
}

void set_standard_input(const uint8_t* data, size_t size)
{
    // A stream over the bytes themselves: no file to write, on any disk.
    // glibc lets stdin be set like any other variable.
    static std::string typed;
    static FILE* stream = nullptr;
    // The old stream reads from typed's buffer, so it is closed before assign can change or move
    // that buffer.
    if (stream != nullptr) std::fclose(stream);
    typed.assign(reinterpret_cast<const char*>(data), size);
    stream = ::fmemopen(typed.data(), typed.size(), "r");
    if (stream == nullptr) std::abort();
    stdin = stream;
}

int memory_file(const uint8_t* data, size_t size)
{
    const int fd = ::memfd_create("fuzz-input", 0);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    // The write left the offset at the end, where a reader would find nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    return fd;
}
