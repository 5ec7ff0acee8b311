// The recovery shards of a group computed from its data read once, row by
// row, from the file being cut: the same bytes of every data shard, read
// where its payload lies, give the recovery shards' bytes at that offset
// (each written once, in its place) and the CRCs of every shard's slices.
// Rows are shared out between threads of its own, which run while the
// data sections are copied; a group of a single row is done on the
// calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/recovery_format.h"

class ErasureCode;

// The record of a shard of `length` bytes from the CRCs of its slices
// (the last one shorter): its own CRC is joined from theirs.
ShardRecord record_of_slices(uint64_t length, std::vector<uint32_t> slices);

// Where a data shard's payload lies in the file read.
struct DataShardAt {
    int64_t at = 0;
    uint64_t length = 0;
};
// Where a recovery shard is written: `file` (`name` in messages) from `at`.
struct RecoveryShardAt {
    int file = -1;
    int64_t at = 0;
    std::string name;
};

// How a group's rows are cut up and shared out.
struct RowShape {
    uint64_t unit = 0;     // the rows a thread takes at a time: whole slices
    size_t block = 0;      // the bytes of every shard read and coded at once
    unsigned threads = 0;  // 0: every row on the calling thread
};
// Blocks and threads for a group of `data` and `recovery` shards of
// `shard_length` bytes: every thread's blocks together within 16 MiB.
RowShape row_shape(int32_t data, int32_t recovery, uint64_t shard_length);

class RowPass {
public:
    // Starts the pass over the group's rows on `shape.threads` threads,
    // reading `source` (`source_name` in messages); `coded` counts the
    // recovery bytes written. Every argument outlives the pass.
    RowPass(const ErasureCode& code, int source, const std::string& source_name, std::vector<DataShardAt> data,
            uint64_t shard_length, std::vector<RecoveryShardAt> recovery, std::atomic<uint64_t>& coded,
            const RowShape& shape);
    RowPass(const RowPass&) = delete;
    RowPass& operator=(const RowPass&) = delete;
    // Without a call to finish() the threads stop after the row they are on.
    ~RowPass();

    // Waits for every row (taking them on this thread where no other
    // does); fails as the first row that failed did. Called once.
    void finish(std::vector<ShardRecord>& data, std::vector<ShardRecord>& recovery);

private:
    void take_units(unsigned char* buffer);
    void code_unit(uint64_t unit, unsigned char* const* in, unsigned char* const* out);
    void join_threads();

    const ErasureCode& code_;
    const int source_;
    const std::string& source_name_;
    const std::vector<DataShardAt> data_;
    const uint64_t shard_length_;
    const std::vector<RecoveryShardAt> recovery_;
    std::atomic<uint64_t>& coded_;
    const RowShape shape_;
    const uint64_t units_;
    // Each shard's slice CRCs; each slice is a single thread's.
    std::vector<std::vector<uint32_t>> data_slices_;
    std::vector<std::vector<uint32_t>> recovery_slices_;
    std::unique_ptr<unsigned char[]> buffers_;
    std::atomic<uint64_t> next_unit_{0};
    std::atomic<bool> stopping_{false};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;  // last: they start once every member above is ready
};
