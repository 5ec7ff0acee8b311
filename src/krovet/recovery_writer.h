// The recovery sections of a cut: their shards built up while the data
// sections are written, their manifests as each group ends, and their
// headers once the whole file's CRC is known. Each is written under a
// temporary name, committed with the data sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/byte_buffer.h"
#include "shared/file_id.h"
#include "shared/file_ops.h"
#include "shared/recovery_format.h"
#include "krovet/recovery_sizing.h"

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

// The largest block of payload passed at once, so that it and one block of
// every recovery shard stay within a few tens of megabytes.
size_t recovery_block_size(int32_t per_group);

class RecoveryWriter {
public:
    // `name` is the one data headers carry, `base` that of section files.
    RecoveryWriter(const RecoveryLayout& layout, const std::string& base, const std::string& name,
                   PendingFiles& pending);
    RecoveryWriter(const RecoveryWriter&) = delete;
    RecoveryWriter& operator=(const RecoveryWriter&) = delete;
    ~RecoveryWriter();

    size_t block_size() const { return blocks_.empty() ? 0 : blocks_[0].size(); }
    // Data section `number` begins (numbers come in order from 1).
    void start_data(int32_t number);
    // The next bytes of its payload, at most block_size() of them.
    void add(const unsigned char* bytes, size_t length);
    // Its payload is whole; returns the payload's CRC-32. Ends the group
    // after its last data section, reporting its recovery sections.
    uint32_t end_data();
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
        FileHandle read;
    };
    struct FinishedGroup {
        int32_t group = 0;
        uint32_t records_crc = 0;  // of the manifest after its head
        uint64_t records_length = 0;
        std::vector<Section> sections;
    };

    void start_group(int32_t group);
    void write_manifest_piece(const std::string& bytes);
    ShardRecord read_recovery_record(Section& section);
    void end_group();
    void write_head(const Section& section, const std::string& head, uint32_t manifest_crc) const;

    const RecoveryLayout layout_;
    const std::string base_;
    const std::string name_;
    PendingFiles& pending_;
    std::vector<ByteBuffer<unsigned char>> blocks_;
    std::vector<unsigned char*> block_pointers_;

    // The group being written.
    int32_t group_ = -1;
    std::unique_ptr<ErasureCode> code_;
    std::vector<Section> open_;
    int index_ = 0;          // of the data section within the group
    uint64_t position_ = 0;  // within its payload
    uint64_t records_at_ = 0;
    uint32_t records_crc_ = 0;
    ShardRecordBuilder record_;

    std::vector<FinishedGroup> finished_;
};
