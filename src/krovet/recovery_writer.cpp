/*
 * Writes a set's recovery sections in step with its data sections, one group at a time. Each file
 * holds a header line, a manifest and a recovery shard. For each data section the calls run
 * start_data, add, end_data; the end_data that completes a group reads its payloads back, encodes
 * the recovery shards and closes the files. A caller that fills the shards itself uses open_group
 * and close_group instead. Either way the header and manifest head stay unwritten until finish,
 * which needs the whole file's length and CRC and so must come after the last group is closed.
 */
#include "krovet/recovery_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/erasure_code.h"
#include "shared/failure.h"
#include "shared/pending_files.h"
#include "shared/progress.h"
#include "shared/system_calls.h"

// Cuts the byte stream into slices and keeps one CRC for each. The calls need not match slice
// boundaries: a slice begun in one call is continued by the next.
void ShardRecordBuilder::add(const unsigned char* bytes, size_t length)
{
    record_.length += length;
    while (length > 0) {
        const auto taken = static_cast<size_t>(std::min<uint64_t>(length, recovery_slice_size - in_slice_));
        slice_crc_ = crc32_update(slice_crc_, bytes, taken);
        in_slice_ += taken;
        bytes += taken;
        length -= taken;
        if (in_slice_ == recovery_slice_size) {
            record_.slices.push_back(slice_crc_);
            slice_crc_ = 0;
            in_slice_ = 0;
        }
    }
}

ShardRecord ShardRecordBuilder::finish()
{
    // A last slice shorter than the rest still gets its CRC; an empty shard gets no slices.
    if (in_slice_ > 0) record_.slices.push_back(slice_crc_);
    // The whole shard's CRC, joined from its slices' rather than read twice.
    ShardRecord record = record_of_slices(record_.length, std::move(record_.slices));
    *this = ShardRecordBuilder{};
    return record;
}

// Shares a 32 MiB budget among the shards, rounded down to whole slices, but never under one slice
// or over 128 KiB. With 10 data and 2 recovery shards the share is about 2.7 MiB, so the cap
// decides and the buffers take 12 * 128 KiB = 1.5 MiB.
size_t recovery_block_size(int32_t data, int32_t recovery)
{
    // Blocks of an eighth of a MiB keep a small group's blocks in cache between
    // the reads and the code: larger ones were slower, and cost memory.
    constexpr size_t budget = size_t{32} << 20;
    constexpr size_t largest = size_t{128} << 10;
    const size_t slices = budget / static_cast<size_t>(data + recovery) / recovery_slice_size;
    return std::clamp<size_t>(slices * recovery_slice_size, recovery_slice_size, largest);
}

RecoveryWriter::RecoveryWriter(const RecoveryLayout& layout, const std::string& base, const std::string& name,
                               PendingFiles& pending, std::atomic<uint64_t>* coded)
    : layout_(layout), base_(base), name_(name), pending_(pending), coded_(coded)
{
}

RecoveryWriter::~RecoveryWriter() = default;

void RecoveryWriter::start_group(int32_t group)
{
    group_ = group;
    const RecoveryPlan& plan = layout_.plan;
    code_ = std::make_unique<ErasureCode>(plan.data_count_of(group), plan.per_group);
    // Records begin right behind the manifest head. Its length is measured on an empty manifest,
    // so the head that finish writes must encode to the same length.
    records_at_ = encode_manifest_head(Manifest{}, 0).size();
    records_crc_ = 0;
    open_.clear();
    data_.clear();
    const auto manifest = static_cast<int64_t>(layout_.manifest_length(group));
    for (int32_t r = plan.first_recovery_of(group); r < plan.first_recovery_of(group) + plan.per_group; ++r) {
        Section section;
        section.number = r;
        section.name = recovery_file_name(base_, r);
        section.temporary = pending_.add(section.name);
        // The header's check values are not known yet, but their width is fixed, so a header
        // without them already gives the right offset. Headers can differ in length between
        // sections, hence an offset for each.
        section.manifest_at = static_cast<int64_t>(layout_.header_of(name_, r).size());
        section.shard_at = section.manifest_at + manifest;
        section.write = create_new(section.temporary.c_str());
        // The file's identity is kept because write_head reopens the file by name after it was
        // closed here.
        if (!section.write.is_open() || !file_id_of(section.write.fd(), section.id)) fail_writing(section.name.c_str());
        open_.push_back(std::move(section));
    }
}

// The first data section of a new group opens that group's recovery files. Sections must come in
// number order, since data_ takes them as they arrive and the code works by position.
void RecoveryWriter::start_data(int32_t number, const std::string& name, const std::string& temporary, int written,
                                int64_t payload_at)
{
    const int32_t group = layout_.plan.group_of_data(number);
    if (group != group_) start_group(group);
    DataShard shard;
    shard.name = name;
    shard.payload_at = payload_at;
    // Read back through a descriptor of its own, of the very file written.
    FileId written_id;
    FileId read_id;
    shard.read = open_for_reading(temporary.c_str());
    if (!file_id_of(written, written_id) || !shard.read.is_open() || !file_id_of(shard.read.fd(), read_id) ||
        !(read_id == written_id)) {
        fail_writing(name.c_str());
    }
    data_.push_back(std::move(shard));
}

// Only the record is gathered here; the caller writes the payload itself.
void RecoveryWriter::add(const unsigned char* bytes, size_t length)
{
    record_.add(bytes, length);
}

// Appends the same bytes to the manifest of every open section. One offset and one CRC serve all
// the copies, so pieces must come in manifest order: data records, the recovery record count,
// recovery records.
void RecoveryWriter::write_manifest_piece(const std::string& bytes)
{
    for (const Section& section : open_) {
        const auto at = section.manifest_at + static_cast<int64_t>(records_at_);
        if (!write_at(section.write.fd(), bytes.data(), bytes.size(), at)) fail_writing(section.name.c_str());
    }
    records_crc_ = crc32_update(records_crc_, bytes.data(), bytes.size());
    records_at_ += bytes.size();
}

// Payloads must already be in their files when this is called, as the group's last section starts
// the encoding, which reads them back.
uint32_t RecoveryWriter::end_data()
{
    const ShardRecord record = record_.finish();
    data_.back().length = record.length;
    write_manifest_piece(encode_shard_record(record));
    if (static_cast<int32_t>(data_.size()) == layout_.plan.data_count_of(group_)) end_group();
    return record.crc;
}

// Bytes [offset, offset + length) of the shard: its payload's, then the
// zeros that pad it to the group's shard length.
void RecoveryWriter::read_data_block(DataShard& shard, uint64_t offset, unsigned char* block, size_t length) const
{
    // The inner minimum keeps the subtraction from wrapping once the offset is past a short
    // payload. For 1000 bytes, a 400-byte block at 800 reads 200 and pads 200; one at 1200 is all
    // zeros.
    const auto present = static_cast<size_t>(std::min<uint64_t>(length, shard.length - std::min(shard.length, offset)));
    if (!read_exactly_at(shard.read.fd(), block, present, shard.payload_at + static_cast<int64_t>(offset))) {
        fail_writing(shard.name.c_str());
    }
    std::memset(block + present, 0, length - present);
}

// The group's recovery shards, a block of every shard at a time: each
// recovery block is computed from the data blocks at its offset and
// written once, its record gathered as it goes.
void RecoveryWriter::encode_group()
{
    const size_t data_count = data_.size();
    const size_t block = recovery_block_size(static_cast<int32_t>(data_count), static_cast<int32_t>(open_.size()));
    ByteBuffer<unsigned char> blocks((data_count + open_.size()) * block);
    std::vector<unsigned char*> in(data_count);
    std::vector<unsigned char*> out(open_.size());
    // One buffer holds the data blocks first, then the recovery blocks.
    for (size_t j = 0; j < data_count; ++j) in[j] = blocks.data() + j * block;
    for (size_t r = 0; r < open_.size(); ++r) out[r] = blocks.data() + (data_count + r) * block;
    std::vector<ShardRecordBuilder> records(open_.size());

    const uint64_t shard = layout_.shard_length(group_);
    for (uint64_t done = 0; done < shard;) {
        // The last block may be short: a shard of 300000 bytes in blocks of 131072 ends with
        // 37856. An empty shard skips the loop and gets empty records.
        const auto length = static_cast<size_t>(std::min<uint64_t>(block, shard - done));
        for (size_t j = 0; j < data_count; ++j) read_data_block(data_[j], done, in[j], length);
        code_->encode(in.data(), length, out.data());
        for (size_t r = 0; r < open_.size(); ++r) {
            const Section& section = open_[r];
            if (!write_at(section.write.fd(), out[r], length, section.shard_at + static_cast<int64_t>(done))) {
                fail_writing(section.name.c_str());
            }
            records[r].add(out[r], length);
            if (coded_ != nullptr) *coded_ += length;
        }
        done += length;
    }
    for (DataShard& data : data_) {
        if (!data.read.close()) fail_writing(data.name.c_str());
    }
    data_.clear();
    for (size_t r = 0; r < open_.size(); ++r) {
        const ShardRecord record = records[r].finish();
        open_[r].own = record.crc;
        write_manifest_piece(encode_shard_record(record));
    }
}

void RecoveryWriter::end_group()
{
    for (const Section& section : open_) print_beside_meter("Writing %s ...\n", section.name.c_str());
    write_manifest_piece(encode_record_count(static_cast<uint32_t>(open_.size())));
    encode_group();
    close_open_group();
}

// The descriptors returned belong to open_ and stay valid until close_group.
std::vector<RecoveryShardAt> RecoveryWriter::open_group(int32_t group)
{
    start_group(group);
    std::vector<RecoveryShardAt> shards;
    for (const Section& section : open_) shards.push_back(RecoveryShardAt{section.write.fd(), section.shard_at, section.name});
    return shards;
}

// Data records must be in section order, and recovery records in the order open_group returned the
// shards, one for each.
void RecoveryWriter::close_group(const std::vector<ShardRecord>& data, const std::vector<ShardRecord>& recovery)
{
    for (const ShardRecord& record : data) write_manifest_piece(encode_shard_record(record));
    write_manifest_piece(encode_record_count(static_cast<uint32_t>(open_.size())));
    for (size_t r = 0; r < open_.size(); ++r) {
        open_[r].own = recovery[r].crc;
        write_manifest_piece(encode_shard_record(recovery[r]));
    }
    close_open_group();
}

void RecoveryWriter::close_open_group()
{
    FinishedGroup finished;
    finished.group = group_;
    finished.records_crc = records_crc_;
    // The length of the records alone, without the head, which joining their CRC to the head's
    // requires.
    finished.records_length = records_at_ - encode_manifest_head(Manifest{}, 0).size();
    for (Section& section : open_) {
        if (!section.write.close()) fail_writing(section.name.c_str());
        finished.sections.push_back(std::move(section));
    }
    open_.clear();
    code_.reset();
    finished_.push_back(std::move(finished));
}

void RecoveryWriter::write_head(const Section& section, const std::string& head, uint32_t manifest_crc) const
{
    RecoveryHeader checks;
    checks.own = section.own;
    checks.manifest_crc = manifest_crc;
    const std::string header = layout_.header_of(name_, section.number, checks);
    // Only the very file written before, never what took its name since.
    FileHandle file = reopen_for_writing(section.temporary.c_str(), section.id);
    if (!file.is_open() || !write_at(file.fd(), header.data(), header.size(), 0) ||
        !write_at(file.fd(), head.data(), head.size(), section.manifest_at) || !file.close()) {
        fail_writing(section.name.c_str());
    }
}

// Completes every file. The manifest's CRC is joined from the head's and the stored records' CRC,
// so no records are read back.
void RecoveryWriter::finish(uint64_t file_length, uint32_t file_crc)
{
    for (const FinishedGroup& finished : finished_) {
        Manifest manifest;
        manifest.file_length = file_length;
        manifest.file_crc = file_crc;
        manifest.shard_length = layout_.shard_length(finished.group);
        manifest.plan = layout_.plan;
        manifest.group = finished.group;
        const std::string head =
            encode_manifest_head(manifest, static_cast<uint32_t>(layout_.plan.data_count_of(finished.group)));
        const uint32_t manifest_crc =
            crc32_join(crc32_update(0, head.data(), head.size()), finished.records_crc, finished.records_length);
        for (const Section& section : finished.sections) write_head(section, head, manifest_crc);
    }
}
