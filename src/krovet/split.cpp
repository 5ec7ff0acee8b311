#include "krovet/split.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"
#include "shared/progress.h"
#include "shared/recovery_format.h"
#include "shared/section.h"
#include "shared/section_layout.h"
#include "shared/system_calls.h"
#include "shared/text.h"
#include "krovet/recovery_writer.h"
#include "krovet/section_file.h"
#include "krovet/row_pass.h"
#include "krovet/uuencoder.h"

uint64_t power_of_ten(int exponent)
{
    uint64_t value = 1;
    while (exponent-- > 0) value *= 10;
    return value;
}

int digit_count(uint64_t value)
{
    return static_cast<int>(std::to_string(value).size());
}

namespace {

// Sections needed when the last section's number has `last_digits` digits.
std::optional<uint64_t> count_with(uint64_t total, uint64_t section_size, const std::string& name, bool aligned,
                                   int last_digits)
{
    const uint64_t last_probe = power_of_ten(last_digits - 1);
    uint64_t count = 0;
    uint64_t remaining = total;
    for (int digits = 1; digits <= 19 && (remaining > 0 || count == 0); ++digits) {
        const uint64_t head = header_and_fill(name, power_of_ten(digits - 1), last_probe, aligned).size();
        const uint64_t payload = payload_room(section_size, head, aligned);
        if (payload == 0) return std::nullopt;
        const uint64_t group = 9 * power_of_ten(digits - 1);
        const uint64_t needed = remaining == 0 ? 1 : (remaining - 1) / payload + 1;
        const uint64_t taken = std::min(group, needed);
        count += taken;
        remaining -= std::min(remaining, taken * payload);
    }
    return count;
}

}  // namespace

std::optional<uint64_t> count_sections(uint64_t total, uint64_t section_size, const std::string& name, bool aligned)
{
    // The last section's number is in every header, so the count and the
    // headers' length depend on each other: settle its digit count.
    for (int last_digits = 1; last_digits <= 19; ++last_digits) {
        const std::optional<uint64_t> count = count_with(total, section_size, name, aligned, last_digits);
        if (!count) return std::nullopt;
        if (digit_count(*count) <= last_digits) return count;
    }
    return std::nullopt;
}

namespace {

// What a cut will write, settled before anything is.
struct SplitPlan {
    std::string file_name;  // the name the begin line carries
    uint64_t total = 0;     // payload bytes over all sections
    uint64_t count = 0;     // sections
    std::optional<RecoveryLayout> recovery;
};

// With recovery sections the set is sized anew: payloads of one length,
// leaving room for the recovery sections' headers and manifests.
RecoveryLayout plan_recovery(const SplitJob& job, uint64_t total)
{
    RecoveryLayout layout;
    switch (size_recovery_set(total, job.section_size, job.header_name, job.recovery, layout, job.aligned)) {
    case SizingResult::ok: break;
    case SizingResult::too_small:
        fail(1, format("\nSection size %llu is too small for recovery sections.\n",
                       static_cast<unsigned long long>(job.section_size)));
    case SizingResult::too_many: fail_too_many_sections(INT32_MAX);
    }
    // plivanto reads that much of a recovery section to find its header.
    // Every group's manifest has a length of its own, and so has the
    // offset after it: the longest header is the last of some group.
    for (int32_t group = 0; group < layout.plan.groups(); ++group) {
        const int32_t last_of_group = layout.plan.first_recovery_of(group) + layout.plan.per_group - 1;
        if (layout.header_of(job.header_name, last_of_group).size() > recovery_header_read_size) {
            fail(1, format("\nFile name too long for a section header : %s\n", job.header_name.c_str()));
        }
    }
    return layout;
}

int32_t recovery_count(const SplitPlan& plan)
{
    return plan.recovery ? plan.recovery->plan.recovery_sections() : 0;
}

// The count, the recovery sections and the refusals, once the payload's
// size is known.
SplitPlan plan_cut(const SplitJob& job, uint64_t total, const FileId* input_id)
{
    SplitPlan plan;
    plan.total = total;
    const std::optional<uint64_t> count = count_sections(plan.total, job.section_size, job.header_name, job.aligned);
    if (!count) fail_size_too_small(job);
    if (job.recovery.wanted()) {
        plan.recovery = plan_recovery(job, plan.total);
        plan.count = static_cast<uint64_t>(plan.recovery->plan.data_sections);
    } else {
        if (*count > INT32_MAX) fail_too_many_sections(INT32_MAX);
        plan.count = *count;
    }
    check_header_fits(job, plan.count);
    for (uint64_t n = 1; input_id != nullptr && n <= plan.count; ++n) {
        refuse_overwriting(section_file_name(job.base, static_cast<int32_t>(n)), *input_id);
    }
    for (int32_t r = 1; input_id != nullptr && plan.recovery && r <= plan.recovery->plan.recovery_sections(); ++r) {
        refuse_overwriting(recovery_file_name(job.base, r), *input_id);
    }
    if (input_id != nullptr) refuse_removing(job, plan.count, recovery_count(plan), *input_id);
    return plan;
}

SplitPlan plan_split(const SplitJob& job, uint64_t source_size, const FileId& input_id)
{
    const std::string& file_name = job.name;
    // The begin line names the decoded file; a rebuilt file of that same
    // name could never be decoded.
    if (job.uuencode && job.header_name == file_name) {
        fail(1, format("\nCannot uuencode %s: the rebuilt file would take the decoded file's name.\n",
                       (job.named ? job.name : job.input).c_str()));
    }
    SplitPlan plan =
        plan_cut(job, job.uuencode ? uuencoded_size(source_size, file_name) : source_size, &input_id);
    plan.file_name = file_name;
    return plan;
}

// Where the payloads come from: the file itself, or its uuencoding.
class FilePayloads : public PayloadSource {
public:
    FilePayloads(const SplitJob& job, int input, const std::string& file_name)
        : job_(job), input_(input), block_(copy_block_size)
    {
        if (job.uuencode) encoded_.reset(input, file_name);
    }

    uint32_t copy_into(int section, uint64_t length, const std::string& section_name) override
    {
        uint32_t crc = 0;
        if (!job_.uuencode) {
            switch (copy_exactly(input_, section, length, block_, &crc)) {
            case CopyResult::ok: return crc;
            case CopyResult::read_error:
            case CopyResult::input_changed: fail_reading(job_.input.c_str());
            case CopyResult::write_error: fail_writing(section_name.c_str());
            }
        }
        auto* text = reinterpret_cast<char*>(block_.data());
        for (uint64_t left = length; left > 0;) {
            const long n = encoded_.read(text, static_cast<size_t>(std::min<uint64_t>(left, block_.size())));
            if (n <= 0) fail_reading(job_.input.c_str());
            crc = crc32_update(crc, text, static_cast<size_t>(n));
            if (!write_all(section, text, static_cast<size_t>(n))) fail_writing(section_name.c_str());
            left -= static_cast<uint64_t>(n);
        }
        return crc;
    }

    void read_into(unsigned char* bytes, size_t length) override
    {
        if (!job_.uuencode) {
            if (read_fully(input_, bytes, length) != static_cast<ssize_t>(length)) fail_reading(job_.input.c_str());
            return;
        }
        for (size_t done = 0; done < length;) {
            const long n = encoded_.read(reinterpret_cast<char*>(bytes) + done, length - done);
            if (n <= 0) fail_reading(job_.input.c_str());
            done += static_cast<size_t>(n);
        }
    }

    // The input must end where its size said: a file that grew while it
    // was being cut would lose its tail.
    bool at_end() override
    {
        char extra = 0;
        if (job_.uuencode) return encoded_.read(&extra, 1) == 0;
        return read_some(input_, &extra, 1) == 0;
    }

private:
    const SplitJob& job_;
    int input_;
    ByteBuffer<unsigned char> block_;
    UuencodedSource encoded_;
};

// Writes section `n`: its head (header and any fill), its payload, then the
// head again with the check values the payload gave (its length does not
// change).
void write_section(const SplitJob& job, const SplitPlan& plan, uint64_t n, uint64_t& remaining,
                   uint32_t& running, PayloadSource& source, PendingFiles& pending)
{
    const std::string placeholder = header_and_fill(job.header_name, n, plan.count, job.aligned);
    const uint64_t payload = std::min(remaining, payload_room(job.section_size, placeholder.size(), job.aligned));
    SectionFile section(section_file_name(job.base, static_cast<int32_t>(n)), placeholder, pending);
    CheckValues check;
    check.own = source.copy_into(section.fd(), payload, section.name());
    check.running = crc32_join(running, check.own, payload);
    section.finish(header_and_fill(job.header_name, n, plan.count, job.aligned, check));
    running = check.running;
    remaining -= payload;
}

// The block a protected section's payload is read and written in.
constexpr size_t protected_block_size = size_t{1} << 20;

// Writes data section `n` as write_section does, its payload passing on
// to the recovery shards of its group as it goes; `written` counts its
// bytes.
void write_protected_section(const SplitJob& job, const SplitPlan& plan, int32_t n, uint32_t& running,
                             PayloadSource& source, PendingFiles& pending, RecoveryWriter& recovery,
                             ByteBuffer<unsigned char>& block, std::atomic<uint64_t>& written)
{
    const uint64_t payload = plan.recovery->payload_of(n);
    SectionFile section(section_file_name(job.base, n),
                        header_and_fill(job.header_name, static_cast<uint64_t>(n), plan.count, job.aligned), pending);
    recovery.start_data(n, section.name(), section.temporary(), section.fd(), static_cast<int64_t>(section.head_size()));
    for (uint64_t left = payload; left > 0;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        source.read_into(block.data(), length);
        if (!write_all(section.fd(), block.data(), length)) fail_writing(section.name().c_str());
        recovery.add(block.data(), length);
        written += length;
        left -= length;
    }
    CheckValues check;
    check.own = recovery.end_data();
    check.running = crc32_join(running, check.own, payload);
    section.finish(header_and_fill(job.header_name, static_cast<uint64_t>(n), plan.count, job.aligned, check));
    running = check.running;
}

// A data section of a group whose payload the row pass reads: written
// but for its check values.
struct CopiedSection {
    std::string name;
    FileHandle file;
};

// Writes data section `n`'s head and copies its payload from `input` in
// the kernel, as write_section does; its header waits for the row pass.
CopiedSection copy_protected_section(const SplitJob& job, const SplitPlan& plan, int32_t n, int input,
                                     CopyBlock block, PendingFiles& pending)
{
    SectionFile section(section_file_name(job.base, n),
                        header_and_fill(job.header_name, static_cast<uint64_t>(n), plan.count, job.aligned), pending);
    copy_exactly_or_fail(input, section.fd(), plan.recovery->payload_of(n), block, job.input.c_str(),
                         section.name().c_str());
    return CopiedSection{section.name(), section.take_file()};
}

// The data sections of a cut with recovery sections from a file read as it
// is: each group's payloads copied in the kernel, as without recovery
// sections, while a row pass reads the same bytes once to code the
// group's recovery shards; the data headers' check values come from it.
void write_protected_file(const SplitJob& job, const SplitPlan& plan, int input, std::atomic<uint64_t>& coded,
                          RecoveryWriter& recovery, PendingFiles& pending, uint32_t& running)
{
    const RecoveryLayout& layout = *plan.recovery;
    ByteBuffer<unsigned char> block(copy_block_size);
    int64_t at = 0;  // where the next payload lies in the input
    for (int32_t group = 0; group < layout.plan.groups(); ++group) {
        const int32_t first = layout.plan.first_data_of(group);
        const int32_t count = layout.plan.data_count_of(group);
        std::vector<DataShardAt> shards;
        for (int32_t n = first; n < first + count; ++n) {
            shards.push_back(DataShardAt{at, layout.payload_of(n)});
            at += static_cast<int64_t>(layout.payload_of(n));
        }
        const std::vector<RecoveryShardAt> targets = recovery.open_group(group);
        const uint64_t shard = layout.shard_length(group);
        RowPass pass(recovery.code(), input, job.input, shards, shard, targets, coded,
                     row_shape(count, layout.plan.per_group, shard));
        std::vector<CopiedSection> copied;
        for (int32_t n = first; n < first + count; ++n) {
            copied.push_back(copy_protected_section(job, plan, n, input, block, pending));
        }
        for (const RecoveryShardAt& target : targets) print_beside_meter("Writing %s ...\n", target.name.c_str());
        std::vector<ShardRecord> data_records;
        std::vector<ShardRecord> recovery_records;
        pass.finish(data_records, recovery_records);
        for (size_t j = 0; j < copied.size(); ++j) {
            CopiedSection& section = copied[j];
            CheckValues check;
            check.own = data_records[j].crc;
            check.running = crc32_join(running, check.own, data_records[j].length);
            const auto n = static_cast<uint64_t>(first) + j;
            const std::string header = header_and_fill(job.header_name, n, plan.count, job.aligned, check);
            if (!write_at(section.file.fd(), header.data(), header.size(), 0) || !section.file.close()) {
                fail_writing(section.name.c_str());
            }
            running = check.running;
        }
        recovery.close_group(data_records, recovery_records);
    }
}

void report_plan(const SplitJob& job, const SplitPlan& plan)
{
    if (job.named) {
        std::printf("Input file name : %s (%s)\n", job.name.c_str(), shown_name(job.input.c_str()).c_str());
    } else {
        std::printf("Input file name : %s\n", job.input.c_str());
    }
    if (job.uuencode) std::printf("UUencoded as : %s\n", job.header_name.c_str());
    std::printf("Section size : %llu\n", static_cast<unsigned long long>(job.section_size));
    std::printf("Last section : %llu\n", static_cast<unsigned long long>(plan.count));
    std::printf("\n%s\n", rule);
}

// The meter's figure: the payload bytes done as far as the input has
// been read (a uuencoded cut writes more bytes than it reads).
std::function<uint64_t()> payload_done(int input, uint64_t input_size, uint64_t total)
{
    return [input, input_size, total] {
        const auto read = static_cast<uint64_t>(std::max<off_t>(system_calls.seek(input, 0, SEEK_CUR), 0));
        if (input_size == total || input_size == 0) return read;
        return static_cast<uint64_t>(static_cast<double>(read) / static_cast<double>(input_size) * static_cast<double>(total));
    };
}

void finish(const SplitPlan& plan)
{
    std::printf("%s\n\n", rule);
    std::printf("Sections written : %llu\n", static_cast<unsigned long long>(plan.count));
    if (plan.recovery) std::printf("Recovery sections written : %d\n", static_cast<int>(plan.recovery->plan.recovery_sections()));
    std::printf("Done.\n");
}

// Writes the planned sections from `source` (or, given a `row_input`,
// with recovery sections from that file, read by a row pass), then
// commits them. The meter shows the payload bytes written: `copied` where
// it is given (as far as a file has been read), and the recovery
// sections' bytes too, so that it ends with the last of them.
void cut_planned(const SplitJob& job, const SplitPlan& plan, PayloadSource& source, PendingFiles& pending,
                 std::function<uint64_t()> copied, int row_input = -1)
{
    uint64_t remaining = plan.total;
    uint32_t running = 0;
    std::atomic<uint64_t> written{0};  // payload bytes, where no copy counts them
    std::atomic<uint64_t> coded{0};    // recovery bytes
    std::function<uint64_t()> done = std::move(copied);
    uint64_t shown_total = done ? plan.total : 0;
    if (plan.recovery) {
        if (!done || row_input < 0) done = [&written] { return written.load(); };
        done = [data = std::move(done), &coded] { return data() + coded.load(); };
        shown_total = plan.total + plan.recovery->recovery_bytes();
    }
    ProgressMeter meter(shown_total, std::move(done));
    if (plan.recovery && row_input >= 0) {
        RecoveryWriter recovery(*plan.recovery, job.base, job.header_name, pending);
        write_protected_file(job, plan, row_input, coded, recovery, pending, running);
        if (!source.at_end()) fail_reading(job.input.c_str());
        recovery.finish(plan.total, running);
    } else if (plan.recovery) {
        RecoveryWriter recovery(*plan.recovery, job.base, job.header_name, pending, &coded);
        ByteBuffer<unsigned char> block(protected_block_size);
        for (int32_t n = 1; n <= plan.recovery->plan.data_sections; ++n) {
            write_protected_section(job, plan, n, running, source, pending, recovery, block, written);
        }
        if (!source.at_end()) fail_reading(job.input.c_str());
        recovery.finish(plan.total, running);
    } else {
        for (uint64_t n = 1; n <= plan.count; ++n) write_section(job, plan, n, remaining, running, source, pending);
        if (!source.at_end()) fail_reading(job.input.c_str());
    }
    meter.end();
    pending.replace_set(job.base, static_cast<int64_t>(plan.count), recovery_count(plan));
    pending.commit_all();
    finish(plan);
}

}  // namespace

void split(const SplitJob& job)
{
    FileHandle input = open_for_reading(job.input.c_str());
    FileId input_id;
    if (!input.is_open() || !is_regular_file(input.fd()) || !file_id_of(input.fd(), input_id)) {
        fail_reading(job.input.c_str());
    }
    const int64_t input_size = get_filesize(input.fd());
    char probe = 0;
    // A directory opens but cannot be read; find out before writing anything.
    if (input_size < 0 || read_at(input.fd(), &probe, 1, 0) < 0) fail_reading(job.input.c_str());

    const SplitPlan plan = plan_split(job, static_cast<uint64_t>(input_size), input_id);
    report_plan(job, plan);

    FilePayloads source(job, input.fd(), plan.file_name);
    remove_stale_temporaries("krovet");
    PendingFiles pending("krovet");
    hold_set(job, pending);
    std::function<uint64_t()> done = payload_done(input.fd(), static_cast<uint64_t>(input_size), plan.total);
    // A file cut as it is with recovery sections is read by a row pass.
    cut_planned(job, plan, source, pending, std::move(done), plan.recovery && !job.uuencode ? input.fd() : -1);
}

void split_known_total(const SplitJob& job, uint64_t total, const FileId* input_id, PayloadSource& source,
                       PendingFiles& pending)
{
    // A stream read to its end before the cut has no position to show:
    // the meter counts what is written.
    cut_planned(job, plan_cut(job, total, input_id), source, pending, {});
}

void check_cut(const SplitJob& job, uint64_t total)
{
    (void)plan_cut(job, total, nullptr);
}

void fail_size_too_small(const SplitJob& job)
{
    // Aligned only where asked for below 1 MiB: a header block and one
    // block of data are the least it takes.
    if (job.aligned) {
        const uint64_t least = header_and_fill(job.header_name, 1, 1, true).size() + alignment_block;
        fail(1, format("\nSection size %llu is too small for aligned sections (%llu at least).\n",
                       static_cast<unsigned long long>(job.section_size), static_cast<unsigned long long>(least)));
    }
    fail(1, format("\nSection size %llu is too small for a header and one byte of data.\n",
                   static_cast<unsigned long long>(job.section_size)));
}

void fail_too_many_sections(int64_t limit)
{
    fail(1, format("\nToo many sections (more than %lld): choose a larger size.\n", static_cast<long long>(limit)));
}

void check_header_fits(const SplitJob& job, uint64_t count)
{
    // plivanto reads the first section's header as one line of at most 254,
    // its line end not counted: the line as written, its offset aligned or
    // not (4096 has more digits than an unaligned line's own length).
    const std::string head = header_and_fill(job.header_name, count, count, job.aligned);
    if (head.find("\r\n") > first_line_limit) {
        fail(1, format("\nFile name too long for a section header : %s\n", job.header_name.c_str()));
    }
}

void hold_set(const SplitJob& job, PendingFiles& pending)
{
    // Another run is cutting a set of this name here: the two would mix.
    if (!pending.hold(job.base)) fail_writing(section_file_name(job.base, 1).c_str());
}

void refuse_removing(const SplitJob& job, uint64_t count, int32_t recovery, const FileId& input_id)
{
    for (const std::string& name : older_files_of_set(job.base, static_cast<int64_t>(count), recovery)) {
        FileId existing;
        if (file_id_of_path(name.c_str(), existing) && existing == input_id) {
            fail(1, format("\nThe input is a file of the older set the cut replaces : %s\n", name.c_str()));
        }
    }
}

void refuse_overwriting(const std::string& name, const FileId& input_id)
{
    FileId existing;
    if (file_id_of_path(name.c_str(), existing) && existing == input_id) {
        fail(1, format("\nA section would overwrite the input : %s\n", name.c_str()));
    }
}
