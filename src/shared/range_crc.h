// The CRC-32 of a range of a file, read in slices on several threads and
// joined in order: a large section is checked in a fraction of the time
// its copy takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// How a range is cut up and read.
struct CrcSlicing {
    uint64_t slice_size;   // the bytes one thread reads and sums at a time
    unsigned threads;      // at most this many; 0: all on the calling thread
    size_t buffer_size;    // each thread's read buffer
};

// The slicing used for sections (measured in bench/README.md): no more
// threads than the machine runs at once, and buffers small enough that a
// run's memory hardly grows.
CrcSlicing section_crc_slicing();

// Whether one file may be read on several threads at once here: false where
// the platform's positioned reads seek, and RangeCrc reads on the calling
// thread.
bool ranges_read_on_threads();

class RangeCrc {
public:
    // Starts reading the bytes [start, end) of `fd` on threads of its own.
    // Where no thread can be started (or the platform cannot read one file
    // on several at once) result() reads them on the calling thread.
    RangeCrc(int fd, int64_t start, int64_t end, const CrcSlicing& slicing = section_crc_slicing());
    RangeCrc(const RangeCrc&) = delete;
    RangeCrc& operator=(const RangeCrc&) = delete;
    ~RangeCrc();

    // Waits for the whole range; false when any of it could not be read (a
    // read error, or a file shorter than the range). Called once.
    bool result(uint32_t& crc);
    // Each slice's CRC, in order, once result() has held.
    const std::vector<uint32_t>& slice_crcs() const { return slice_crcs_; }

private:
    // Takes slices until none is left, or until one could not be read.
    void sum_slices(unsigned char* buffer);
    bool sum_slice(uint64_t slice, unsigned char* buffer);
    void join_threads();

    int fd_;
    int64_t start_;
    int64_t end_;
    CrcSlicing slicing_;
    std::unique_ptr<unsigned char[]> buffers_;
    std::vector<uint32_t> slice_crcs_;
    std::atomic<uint64_t> next_slice_{0};
    std::atomic<bool> failed_{false};
    std::vector<std::thread> threads_;  // last: they start once every member above is ready
};

// The CRC-32 of the bytes [start, end) of `fd`, read as RangeCrc reads
// them; false when any of them could not be read.
bool crc_of_range(int fd, int64_t start, int64_t end, uint32_t& crc, const CrcSlicing& slicing = section_crc_slicing());
