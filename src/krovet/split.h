// The cut: a file into the numbered section files plivanto puts back
// together. Planned in full before the first section is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/file_id.h"
#include "krovet/recovery_sizing.h"

class PendingFiles;

// Number of sections of at most `section_size` bytes, header included, that
// carry `total` payload bytes (one for none); nothing when the size cannot
// hold a header and one payload byte, or, `aligned`, a header block and one
// block of payload.
std::optional<uint64_t> count_sections(uint64_t total, uint64_t section_size, const std::string& name,
                                       bool aligned = false);

// Sections are aligned by default from this size on: a block per section
// is then at most 1/256 of it.
inline constexpr uint64_t aligned_by_default_from = uint64_t{1} << 20;

struct SplitJob {
    std::string input;        // FILE as typed, or --name's NAME for standard input
    bool standard_input = false;  // FILE was "-"
    std::string name;         // the file's name the set carries: FILE's own, or --name's
    bool named = false;       // by --name
    std::string header_name;  // name carried in every header
    std::string base;         // section names are base + extension
    uint64_t section_size = 0;
    bool uuencode = false;
    bool aligned = false;  // payloads on block boundaries (header_and_fill)
    RecoveryRequest recovery;  // none unless "-r" was given
};

// Cuts the job's file into sections in the current directory and reports
// each, with the recovery sections the job asks for. A cut that fails
// removes the sections it wrote.
void split(const SplitJob& job);

// Where a cut's payload bytes come from, in order.
class PayloadSource {
public:
    PayloadSource() = default;
    PayloadSource(const PayloadSource&) = delete;
    PayloadSource& operator=(const PayloadSource&) = delete;
    virtual ~PayloadSource() = default;
    // Appends the next `length` bytes to `section` (`section_name` in
    // messages); returns their CRC-32.
    virtual uint32_t copy_into(int section, uint64_t length, const std::string& section_name) = 0;
    // The next `length` bytes, into `bytes`.
    virtual void read_into(unsigned char* bytes, size_t length) = 0;
    // True when every byte has been taken.
    virtual bool at_end() = 0;
};

// Cuts the `total` bytes `source` holds as split cuts a file of that size,
// with the recovery sections the job asks for, its temporaries among
// `pending`'s, then commits the set and reports it: for an input whose size
// is known only once it has been read. No section may be the file
// `input_id` names (when given).
void split_known_total(const SplitJob& job, uint64_t total, const FileId* input_id, PayloadSource& source,
                       PendingFiles& pending);

// 10 to the `exponent`: the smallest number of `exponent` + 1 digits.
uint64_t power_of_ten(int exponent);
// How many decimal digits `value` takes.
int digit_count(uint64_t value);

// Fails as a cut of `total` bytes would before writing anything.
void check_cut(const SplitJob& job, uint64_t total);

// The refusals that a cut of any input may meet once its sections are
// being planned: a size with no room for a header and a byte of payload
// (aligned: a header block and a block), too many sections, a header line
// too long for plivanto to read.
[[noreturn]] void fail_size_too_small(const SplitJob& job);
[[noreturn]] void fail_too_many_sections(int64_t limit);
void check_header_fits(const SplitJob& job, uint64_t count);
// Refuses a section that would take the place of the input itself.
void refuse_overwriting(const std::string& name, const FileId& input_id);
// Refuses a cut of sections 1 to `count` and recovery sections 1 to
// `recovery` whose commit would remove the input, a file of the older set
// it replaces.
void refuse_removing(const SplitJob& job, uint64_t count, int32_t recovery, const FileId& input_id);
// Takes the job's set for this run alone, before a section is written:
// refuses the cut when another run holds it.
void hold_set(const SplitJob& job, PendingFiles& pending);
