// How --check shows what it found: one printer for people, one for
// scripts (tab-separated). The rows and the summary are the same in both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plivanto/section_set.h"

enum class CheckFormat { people, tab_separated };

// One section's row.
struct SectionReport {
    int32_t number = 0;
    std::string label;  // in place of the number: a recovery section's "R01"
    std::string name;  // as found, or empty when missing
    int64_t payload = -1;  // bytes, or -1 when missing
    Judgement judgement;
};

class CheckPrinter {
public:
    virtual ~CheckPrinter() = default;
    // Before the rows: the first section and what its header says.
    virtual void opening(const char* first_section, const std::string& shown_name, int32_t last) = 0;
    virtual void row(const SectionReport& report) = 0;
    // A long run of missing sections, folded into one row.
    virtual void missing_run(int64_t from, int64_t to) = 0;
    // With -u: whether the rebuilt text would decode ("" when it would).
    virtual void text(const std::string& problem) = 0;
    virtual void summary(bool sound, const std::string& text) = 0;
    // After the summary: the files --heal would write (for people only).
    virtual void heal_writes(const std::vector<std::string>& names) = 0;
};

std::unique_ptr<CheckPrinter> printer_for(CheckFormat format);
