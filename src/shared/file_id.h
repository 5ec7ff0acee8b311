// The identity of a file, for telling whether two names are one file.
#pragma once

#include <cstdint>

// Device and inode, or on Windows the volume's serial number and the file
// index.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
