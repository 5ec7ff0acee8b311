// How --check shows what it found: one printer for people, two for
// scripts (tab-separated rows, one JSON document). The rows and the
// summary are the same in all three.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plivanto/section_chain.h"

class ProgressMeter;

enum class CheckFormat { people, tab_separated, json };

// One section's row.
struct SectionReport {
    int32_t number = 0;
    std::string label;  // in place of the number: a recovery section's "R01"
    std::string name;  // as found, or empty when missing
    int64_t payload = -1;  // bytes, or -1 when missing
    Judgement judgement;
};

// What the rebuild would make of the set: the original with no repair, the
// original once its recovery sections have rebuilt what is lost, or not the
// original. The exit status says the same: 0, 2, 1.
enum class SetState { whole, repairable, lost };
const char* set_state_word(SetState state);

// The last thing said: the set's state, the rows counted, and why a set is
// lost where its counts do not show it.
struct CheckSummary {
    SetState state = SetState::lost;
    int64_t sections = 0;  // the set's last section
    // The data sections' rows by verdict, a folded run of missing ones by
    // its length.
    long ok = 0;
    long damaged = 0;
    long missing = 0;
    long foreign = 0;
    long unverified = 0;
    long recovery = 0;  // recovery sections' rows
    long recovery_ok = 0;  // of them, those that hold and could be used
    std::optional<uint32_t> crc;  // the rebuilt file's CRC-32, where whole and known
    // Where lost: "sections", "text", "name", "count" or "first_header".
    const char* cause = nullptr;
    std::string text;  // the sentence people read
};

class CheckPrinter {
public:
    virtual ~CheckPrinter() = default;
    // Before the rows: the first section and what its header says.
    virtual void opening(const char* first_section, const std::string& name, int32_t last) = 0;
    virtual void row(const SectionReport& report) = 0;
    // A long run of missing sections, folded into one row.
    virtual void missing_run(int64_t from, int64_t to) = 0;
    // With -u: whether the rebuilt text would decode ("" when it would).
    virtual void text(const std::string& problem) = 0;
    virtual void summary(const CheckSummary& summary) = 0;
    // After the summary: the files --heal would write (for people only).
    virtual void heal_writes(const std::vector<std::string>& names) = 0;

    // The meter drawn while the set is read: it steps aside for every line
    // printed (nullptr: none).
    void beside(ProgressMeter* meter) { meter_ = meter; }

protected:
    // On standard output, the meter out of the way.
    void print(const std::string& text) const;

private:
    ProgressMeter* meter_ = nullptr;
};

std::unique_ptr<CheckPrinter> printer_for(CheckFormat format);
