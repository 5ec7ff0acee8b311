#include "krovet/recovery_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "shared/checksum.h"
#include "shared/erasure_code.h"
#include "shared/failure.h"
#include "shared/pending_files.h"
#include "shared/system_calls.h"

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
    if (in_slice_ > 0) record_.slices.push_back(slice_crc_);
    // The whole shard's CRC, joined from its slices' rather than read twice.
    uint32_t crc = 0;
    for (size_t k = 0; k < record_.slices.size(); ++k) {
        const uint64_t slice_length = k + 1 < record_.slices.size() || record_.length % recovery_slice_size == 0
                                          ? recovery_slice_size
                                          : record_.length % recovery_slice_size;
        crc = crc32_join(crc, record_.slices[k], slice_length);
    }
    record_.crc = crc;
    ShardRecord record = std::move(record_);
    *this = ShardRecordBuilder{};
    return record;
}

size_t recovery_block_size(int32_t per_group)
{
    // The payload's block and one of every recovery shard: 24 MiB at most,
    // in whole slices.
    constexpr size_t budget = size_t{24} << 20;
    constexpr size_t largest = size_t{1} << 20;
    const size_t slices = budget / (static_cast<size_t>(per_group) + 1) / recovery_slice_size;
    return std::clamp<size_t>(slices * recovery_slice_size, recovery_slice_size, largest);
}

namespace {

bool read_exactly_at(int fd, unsigned char* bytes, size_t length, int64_t offset)
{
    while (length > 0) {
        const ssize_t n = read_at(fd, bytes, length, offset);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// The temporary file again, for its header once the file's CRC is known:
// only the very file written before, never what took its name since.
FileHandle reopen_for_writing(const std::string& temporary, const FileId& expected)
{
    FileHandle file(system_calls.open(temporary.c_str(), O_WRONLY, 0));
    FileId id;
    if (!file.is_open() || !file_id_of(file.fd(), id) || !(id == expected)) return FileHandle{};
    return file;
}

}  // namespace

RecoveryWriter::RecoveryWriter(const RecoveryLayout& layout, const std::string& base, const std::string& name,
                               PendingFiles& pending)
    : layout_(layout), base_(base), name_(name), pending_(pending)
{
    const size_t block = recovery_block_size(layout.plan.per_group);
    for (int32_t r = 0; r < layout.plan.per_group; ++r) {
        blocks_.emplace_back(block);
        block_pointers_.push_back(blocks_.back().data());
    }
}

RecoveryWriter::~RecoveryWriter() = default;

void RecoveryWriter::start_group(int32_t group)
{
    group_ = group;
    const RecoveryPlan& plan = layout_.plan;
    code_ = std::make_unique<ErasureCode>(plan.data_count_of(group), plan.per_group);
    index_ = 0;
    records_at_ = encode_manifest_head(Manifest{}, 0).size();
    records_crc_ = 0;
    open_.clear();
    const auto manifest = static_cast<int64_t>(layout_.manifest_length(group));
    for (int32_t r = plan.first_recovery_of(group); r < plan.first_recovery_of(group) + plan.per_group; ++r) {
        Section section;
        section.number = r;
        section.name = recovery_file_name(base_, r);
        section.temporary = pending_.add(section.name);
        section.manifest_at = static_cast<int64_t>(layout_.header_of(name_, r).size());
        section.shard_at = section.manifest_at + manifest;
        section.write = create_new(section.temporary.c_str());
        if (!section.write.is_open() || !file_id_of(section.write.fd(), section.id)) fail_writing(section.name.c_str());
        // Read back through a descriptor of its own, of the same file.
        section.read = open_for_reading(section.temporary.c_str());
        FileId read_id;
        if (!section.read.is_open() || !file_id_of(section.read.fd(), read_id) || !(read_id == section.id)) {
            fail_writing(section.name.c_str());
        }
        open_.push_back(std::move(section));
    }
}

void RecoveryWriter::start_data(int32_t number)
{
    const int32_t group = layout_.plan.group_of_data(number);
    if (group != group_) start_group(group);
    position_ = 0;
}

void RecoveryWriter::add(const unsigned char* bytes, size_t length)
{
    record_.add(bytes, length);
    for (size_t r = 0; r < open_.size(); ++r) {
        Section& section = open_[r];
        const auto at = section.shard_at + static_cast<int64_t>(position_);
        // The group's first payload is its longest: it writes every shard
        // whole, onto nothing.
        if (index_ == 0) {
            std::memset(block_pointers_[r], 0, length);
        } else if (!read_exactly_at(section.read.fd(), block_pointers_[r], length, at)) {
            fail_writing(section.name.c_str());
        }
    }
    code_->encode_update(index_, bytes, length, block_pointers_.data());
    for (size_t r = 0; r < open_.size(); ++r) {
        Section& section = open_[r];
        const auto at = section.shard_at + static_cast<int64_t>(position_);
        if (!write_at(section.write.fd(), block_pointers_[r], length, at)) fail_writing(section.name.c_str());
    }
    position_ += length;
}

void RecoveryWriter::write_manifest_piece(const std::string& bytes)
{
    for (const Section& section : open_) {
        const auto at = section.manifest_at + static_cast<int64_t>(records_at_);
        if (!write_at(section.write.fd(), bytes.data(), bytes.size(), at)) fail_writing(section.name.c_str());
    }
    records_crc_ = crc32_update(records_crc_, bytes.data(), bytes.size());
    records_at_ += bytes.size();
}

uint32_t RecoveryWriter::end_data()
{
    const ShardRecord record = record_.finish();
    write_manifest_piece(encode_shard_record(record));
    ++index_;
    if (index_ == layout_.plan.data_count_of(group_)) end_group();
    return record.crc;
}

ShardRecord RecoveryWriter::read_recovery_record(Section& section)
{
    unsigned char* block = block_pointers_[0];
    const size_t block_length = blocks_[0].size();
    const uint64_t shard = layout_.shard_length(group_);
    for (uint64_t done = 0; done < shard;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(block_length, shard - done));
        if (!read_exactly_at(section.read.fd(), block, length, section.shard_at + static_cast<int64_t>(done))) {
            fail_writing(section.name.c_str());
        }
        record_.add(block, length);
        done += length;
    }
    return record_.finish();
}

void RecoveryWriter::end_group()
{
    for (const Section& section : open_) std::printf("Writing %s ...\n", section.name.c_str());
    write_manifest_piece(encode_record_count(static_cast<uint32_t>(open_.size())));
    for (Section& section : open_) {
        const ShardRecord record = read_recovery_record(section);
        section.own = record.crc;
        write_manifest_piece(encode_shard_record(record));
    }
    FinishedGroup finished;
    finished.group = group_;
    finished.records_crc = records_crc_;
    finished.records_length = records_at_ - encode_manifest_head(Manifest{}, 0).size();
    for (Section& section : open_) {
        if (!section.read.close() || !section.write.close()) fail_writing(section.name.c_str());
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
    FileHandle file = reopen_for_writing(section.temporary, section.id);
    if (!file.is_open() || !write_at(file.fd(), header.data(), header.size(), 0) ||
        !write_at(file.fd(), head.data(), head.size(), section.manifest_at) || !file.close()) {
        fail_writing(section.name.c_str());
    }
}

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
