// The recovery sections of a cut: their shards computed when each group's
// data sections are written, from those sections read back a block of
// each at a time (or, for a file cut as it is, by a RowPass over the file
// itself), their manifests as each group ends, and their headers once the
// whole file's CRC is known. Each is written under a temporary name,
// committed with the data sections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/file_id.h"
#include "shared/file_ops.h"
#include "shared/recovery_format.h"
#include "krovet/recovery_sizing.h"
#include "krovet/row_pass.h"

class ErasureCode;
class PendingFiles;

// A shard's record gathered from its bytes as they pass: its CRC and the
// CRCs of its slices.
class ShardRecordBuilder {
public:
    void add(const unsigned char* bytes, size_t length);
    // The record of everything added; starts afresh.
    ShardRecord finish();

private:
    ShardRecord record_;
    uint32_t slice_crc_ = 0;
    uint64_t in_slice_ = 0;
};

// The block of every shard that a group's recovery pass takes at once: the
// data shards' and the recovery shards' blocks together within 32 MiB, in
// whole slices, 256 KiB at most.
size_t recovery_block_size(int32_t data, int32_t recovery);

class RecoveryWriter {
public:
    // `name` is the one data headers carry, `base` that of section files;
    // `coded`, where given, counts the recovery bytes it writes.
    RecoveryWriter(const RecoveryLayout& layout, const std::string& base, const std::string& name,
                   PendingFiles& pending, std::atomic<uint64_t>* coded = nullptr);
    RecoveryWriter(const RecoveryWriter&) = delete;
    RecoveryWriter& operator=(const RecoveryWriter&) = delete;
    ~RecoveryWriter();

    // Data section `number` (numbers come in order from 1), `name` under
    // `temporary`, begins: its payload is being written at `payload_at`
    // through `written`, and is read back from there when its group ends.
    void start_data(int32_t number, const std::string& name, const std::string& temporary, int written,
                    int64_t payload_at);
    // The next bytes of its payload.
    void add(const unsigned char* bytes, size_t length);
    // Its payload is whole; returns the payload's CRC-32. Ends the group
    // after its last data section, reporting its recovery sections.
    uint32_t end_data();
    // For a cut that reads the data itself (see RowPass): group `group`'s
    // recovery sections are created, and where each one's shard goes is
    // told; none of start_data, add and end_data is called for it.
    std::vector<RecoveryShardAt> open_group(int32_t group);
    // The code of the group just opened.
    const ErasureCode& code() const { return *code_; }
    // Its records, data shards' and recovery shards', once its shards are
    // written: its manifests, then its sections closed.
    void close_group(const std::vector<ShardRecord>& data, const std::vector<ShardRecord>& recovery);
    // After the last data section: every header, with the file's length
    // and CRC-32 (of the payloads joined).
    void finish(uint64_t file_length, uint32_t file_crc);
    int32_t sections() const { return layout_.plan.recovery_sections(); }

private:
    struct Section {
        int32_t number = 0;
        std::string name;
        std::string temporary;
        FileId id;
        int64_t manifest_at = 0;  // its header's length
        int64_t shard_at = 0;
        uint32_t own = 0;
        FileHandle write;
    };
    // A data section of the group being written, read back by its own
    // descriptor.
    struct DataShard {
        std::string name;
        FileHandle read;
        int64_t payload_at = 0;
        uint64_t length = 0;
    };
    struct FinishedGroup {
        int32_t group = 0;
        uint32_t records_crc = 0;  // of the manifest after its head
        uint64_t records_length = 0;
        std::vector<Section> sections;
    };

    void start_group(int32_t group);
    void write_manifest_piece(const std::string& bytes);
    void read_data_block(DataShard& shard, uint64_t offset, unsigned char* block, size_t length) const;
    void encode_group();
    void end_group();
    void close_open_group();
    void write_head(const Section& section, const std::string& head, uint32_t manifest_crc) const;

    const RecoveryLayout layout_;
    const std::string base_;
    const std::string name_;
    PendingFiles& pending_;
    std::atomic<uint64_t>* coded_;

    // The group being written.
    int32_t group_ = -1;
    std::unique_ptr<ErasureCode> code_;
    std::vector<Section> open_;
    std::vector<DataShard> data_;
    uint64_t records_at_ = 0;
    uint32_t records_crc_ = 0;
    ShardRecordBuilder record_;

    std::vector<FinishedGroup> finished_;
};
