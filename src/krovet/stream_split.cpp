#include "krovet/stream_split.h"

#include <cstdio>
#include <string>
#include <vector>

#include "shared/checksum.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"
#include "shared/progress.h"
#include "shared/section.h"
#include "shared/section_layout.h"
#include "shared/text.h"
#include "krovet/section_file.h"
#include "krovet/stream_source.h"

namespace {

constexpr int standard_input = 0;
constexpr const char* standard_input_name = "standard input";

// A section's head while the last section's number is known only by its
// digits: any number of as many digits gives a head of the same length.
std::string head_for(const SplitJob& job, uint64_t n, int last_digits)
{
    return header_and_fill(job.header_name, n, power_of_ten(last_digits - 1), job.aligned);
}

// The sections of the stream, written as it is read.
class StreamCut {
public:
    StreamCut(const SplitJob& job, StreamSource& source, PendingFiles& pending, const FileId* input_id,
              int64_t section_limit)
        : job_(job), source_(source), pending_(pending), input_id_(input_id), section_limit_(section_limit)
    {
    }

    // Every section, to the end of the input; returns how many.
    uint64_t write_sections()
    {
        for (uint64_t n = 1;; ++n) {
            if (n > static_cast<uint64_t>(section_limit_)) fail_too_many_sections(section_limit_);
            if (digit_count(n) > last_digits_) n = widen(n);
            if (!write_section(n)) return written_.size();
        }
    }

    // Each header again, now that the last section's number is known.
    void write_final_heads() const
    {
        const uint64_t count = written_.size();
        check_header_fits(job_, count);
        for (uint64_t n = 1; n <= count; ++n) {
            const Written& written = written_[n - 1];
            rewrite_head(section_file_name(job_.base, static_cast<int32_t>(n)),
                         pending_.temporary(first_ + static_cast<size_t>(n - 1)), written.id,
                         header_and_fill(job_.header_name, n, count, job_.aligned, written.check));
        }
    }

private:
    struct Written {
        FileId id;
        CheckValues check;
    };

    // Writes section `n`, its payload as much of the input as its room
    // takes; true when it is full and more follows.
    bool write_section(uint64_t n)
    {
        const std::string name = section_file_name(job_.base, static_cast<int32_t>(n));
        const std::string head = head_for(job_, n, last_digits_);
        const uint64_t room = payload_room(job_.section_size, head.size(), job_.aligned);
        if (room == 0) fail_size_too_small(job_);
        if (input_id_ != nullptr) refuse_overwriting(name, *input_id_);
        if (written_.empty()) first_ = pending_.size();
        SectionFile section(name, head, pending_);
        Written written;
        written.id = section.id();
        const uint64_t length = source_.copy_up_to(section.fd(), room, &written.check.own, name);
        section.close();
        written.check.running = crc32_join(running_, written.check.own, length);
        running_ = written.check.running;
        written_.push_back(written);
        return length == room && source_.more();
    }

    // Section `n` gives the last section's number a digit more. Where that
    // leaves less room in the sections written, they are cut again from
    // their own payloads, ahead of the rest of the input: the section to
    // write next is then the first.
    uint64_t widen(uint64_t n)
    {
        const int before = last_digits_;
        last_digits_ = digit_count(n);
        check_header_fits(job_, n);
        bool moves = false;
        // A head's length depends on the digits of its own number.
        for (uint64_t k = 1; k < n; k *= 10) {
            moves = moves || head_for(job_, k, before).size() != head_for(job_, k, last_digits_).size();
        }
        if (!moves) return n;
        print_beside_meter("Section %llu needs longer headers: cutting again from %s ...\n",
                    static_cast<unsigned long long>(n), section_file_name(job_.base, 1).c_str());
        WrittenRun run;
        run.first = first_;
        run.count = static_cast<int64_t>(n - 1);
        // Every one of them is full.
        run.extent_of = [job = job_, before](int64_t k) {
            const uint64_t head = head_for(job, static_cast<uint64_t>(k) + 1, before).size();
            return PayloadExtent{head, payload_room(job.section_size, head, job.aligned)};
        };
        source_.take_again(std::move(run));
        written_.clear();
        running_ = 0;
        return 1;
    }

    const SplitJob& job_;
    StreamSource& source_;
    PendingFiles& pending_;
    const FileId* input_id_;
    const int64_t section_limit_;
    int last_digits_ = 1;  // of the last section's number, as far as known
    size_t first_ = 0;     // pending file of section 1
    std::vector<Written> written_;
    uint32_t running_ = 0;
};

// Reads the whole input into scratch files of at most a section's size,
// and puts them back before the input's end; returns its length.
uint64_t hold_input(const SplitJob& job, StreamSource& source, PendingFiles& pending)
{
    std::printf("Reading %s ...\n", standard_input_name);
    const uint64_t piece = job.section_size;
    const size_t first = pending.size();
    int64_t count = 0;
    uint64_t total = 0;
    uint64_t last = 0;
    do {
        const std::string temporary = pending.add_scratch();
        FileHandle file = create_new(temporary.c_str());
        if (!file.is_open()) fail_writing(temporary.c_str());
        last = source.copy_up_to(file.fd(), piece, nullptr, temporary);
        if (!file.close()) fail_writing(temporary.c_str());
        total += last;
        ++count;
    } while (last == piece && source.more());
    WrittenRun run;
    run.first = first;
    run.count = count;
    run.extent_of = [piece, count, last](int64_t k) { return PayloadExtent{0, k + 1 < count ? piece : last}; };
    source.take_again(std::move(run));
    return total;
}

void report_start(const SplitJob& job)
{
    std::printf("Input file name : %s (%s)\n", job.input.c_str(), standard_input_name);
    if (job.uuencode) std::printf("UUencoded as : %s\n", job.header_name.c_str());
    std::printf("Section size : %llu\n", static_cast<unsigned long long>(job.section_size));
    std::printf("\n%s\n", rule);
}

void report_end(uint64_t count)
{
    std::printf("%s\n\n", rule);
    std::printf("Sections written : %llu\n", static_cast<unsigned long long>(count));
    std::printf("Done.\n");
}

}  // namespace

void split_stream(const SplitJob& job, int64_t section_limit)
{
    // As for a file called NAME: its begin line names NAME.
    if (job.uuencode && job.header_name == job.input) {
        fail(1, format("\nCannot uuencode %s: the rebuilt file would take the decoded file's name.\n",
                       job.input.c_str()));
    }
    // What an empty input would meet is known before anything is read.
    check_cut(job, 0);
    // Standard input may be a file, which no section may replace.
    FileId input_id;
    const bool is_file = is_regular_file(standard_input) && file_id_of(standard_input, input_id);
    const FileId* input = is_file ? &input_id : nullptr;
    report_start(job);

    remove_stale_temporaries("krovet");
    PendingFiles pending("krovet");
    hold_set(job, pending);
    StreamSource source(standard_input, standard_input_name, job.uuencode, job.input, pending);
    // Its length is known only at its end: the meter shows what has been
    // read of it.
    ProgressMeter meter([&source] { return source.read_so_far(); });
    if (job.recovery.wanted()) {
        const uint64_t total = hold_input(job, source, pending);
        meter.end();
        split_known_total(job, total, input, source, pending);
        return;
    }
    StreamCut cut(job, source, pending, input, section_limit);
    const uint64_t count = cut.write_sections();
    meter.end();
    cut.write_final_heads();
    if (input != nullptr) refuse_removing(job, count, 0, *input);
    pending.replace_set(job.base, static_cast<int64_t>(count), 0);
    pending.commit_all();
    report_end(count);
}
