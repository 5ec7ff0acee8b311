// The cut: a file into the numbered section files plivanto puts back
// together. Planned in full before the first section is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "krovet/recovery_sizing.h"

// A section size: decimal digits with an optional k, m or g suffix (powers
// of 1024). Nothing when malformed, zero or out of range.
std::optional<uint64_t> parse_section_size(const char* text);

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
    std::string input;        // FILE as typed
    std::string header_name;  // name carried in every header
    std::string base;         // section names are base + extension
    uint64_t section_size = 0;
    bool uuencode = false;
    bool aligned = false;  // payloads on block boundaries (section_head)
    RecoveryRequest recovery;  // none unless "-r" was given
};

// Cuts the job's file into sections in the current directory and reports
// each, with the recovery sections the job asks for. A cut that fails
// removes the sections it wrote.
void split(const SplitJob& job);
