/*
 * Prints the findings of a set check on standard output in one of three forms: aligned columns for
 * people, tab-separated rows, or one JSON document. printer_for picks the form, and the caller
 * then drives it through CheckPrinter: opening, the rows, the text check if there is one, and the
 * summary. The JSON form depends on that order, because it writes its document piece by piece and
 * remembers whether the row array is still open. Output from all three forms passes through
 * CheckPrinter::print, which moves the progress meter aside first.
 */
#include "plivanto/check_report.h"

#include <cstdio>

#include "plivanto/script_text.h"
#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/progress.h"

namespace {

std::string number_of(const SectionReport& report)
{
    return report.label.empty() ? std::to_string(report.number) : report.label;
}

std::string run_of(int64_t from, int64_t to)
{
    return std::to_string(from) + "-" + std::to_string(to);
}

// Both ends belong to the run, hence the 1 added: 5 to 9 is 5 sections. The result is long long
// because the callers print it with %lld, and int64_t may be a different type.
long long run_length(int64_t from, int64_t to)
{
    return static_cast<long long>(to) - static_cast<long long>(from) + 1;
}

class PeoplePrinter : public CheckPrinter {
public:
    void opening(const char* first_section, const std::string& name, int32_t last) override
    {
        print(format("Checking %s : %s, last section %ld\n\n", shown_name(first_section).c_str(),
                     shown_name(name.c_str()).c_str(), static_cast<long>(last)));
    }
    void row(const SectionReport& report) override
    {
        std::string verdict = verdict_word(report.judgement.verdict);
        if (!report.judgement.detail.empty()) verdict += " (" + report.judgement.detail + ")";
        // A negative size means there is no file, so the column stays blank; an empty payload
        // still shows as "0 bytes".
        const std::string payload = report.payload < 0 ? "" : std::to_string(report.payload) + " bytes";
        const std::string name = report.name.empty() ? "missing" : shown_name(report.name.c_str());
        // The widths are minimums: a longer name is printed whole and pushes the rest of its line
        // to the right.
        print(format("%6s  %-20s %16s  %s\n", number_of(report).c_str(), name.c_str(), payload.c_str(), verdict.c_str()));
    }
    void missing_run(int64_t from, int64_t to) override
    {
        // The column widths match those in row, so the two kinds of line align while the range
        // fits in 6 characters; "1000-2000" takes 9 and shifts its line.
        print(format("%6s  %-20s %16s  missing (a run of %lld sections)\n", run_of(from, to).c_str(), "missing", "",
                     run_length(from, to)));
    }
    void text(const std::string& problem) override
    {
        print(format("\nUuencoded text : %s\n", problem.empty() ? "ok" : problem.c_str()));
    }
    void summary(const CheckSummary& summary) override { print("\n" + summary.text + "\n"); }
    void heal_writes(const std::vector<std::string>& names) override
    {
        std::string list;
        // The separator is chosen before the append, while the list is still empty for the first
        // name, so two names give "a, b".
        for (const std::string& name : names) list.append(list.empty() ? "" : ", ").append(shown_name(name.c_str()));
        print("--heal would write : " + list + "\n");
    }
};

// The summary's counts, by name: the same in both forms for scripts.
std::vector<std::pair<const char*, long>> counts_of(const CheckSummary& summary)
{
    // These keys reach scripts in this order. A new one must hold no space or equals sign, which
    // would break the tab-separated detail, and must differ from the other members of the JSON
    // summary, such as "verdict" and "cause".
    return {{"sections", static_cast<long>(summary.sections)},
            {"ok", summary.ok},
            {"damaged", summary.damaged},
            {"missing", summary.missing},
            {"foreign", summary.foreign},
            {"unverified", summary.unverified},
            {"recovery", summary.recovery},
            {"recovery_ok", summary.recovery_ok}};
}

std::string crc_text(uint32_t crc)
{
    // Padded to eight digits, so 0x1a2b gives "00001a2b".
    return format("%08x", static_cast<unsigned>(crc));
}

// Every field escaped, so that no name can break a row: a row is one line
// of five fields.
class TsvPrinter : public CheckPrinter {
public:
    void opening(const char*, const std::string&, int32_t) override
    {
        print("section\tfile\tpayload_bytes\tverdict\tdetail\n");
    }
    void row(const SectionReport& report) override
    {
        line(number_of(report), tsv_field(report.name), report.payload < 0 ? "" : std::to_string(report.payload),
             verdict_word(report.judgement.verdict), tsv_field(report.judgement.detail));
    }
    void missing_run(int64_t from, int64_t to) override
    {
        // The section field holds a range here, such as "5-9", so a reader of the rows cannot take
        // it for a single number.
        line(run_of(from, to), "", "", "missing", format("a run of %lld sections", run_length(from, to)));
    }
    void text(const std::string& problem) override
    {
        line("text", "", "", problem.empty() ? "ok" : "damaged", tsv_field(problem));
    }
    // The counts as key=value words in the detail field, so that the row
    // keeps five fields and reads without parsing a sentence.
    void summary(const CheckSummary& summary) override
    {
        std::string detail;
        // Values go in unescaped, so they must hold no space or tab. Two calls give "sections=3
        // ok=2", with the space only between pairs.
        const auto add = [&detail](const char* key, const std::string& value) {
            if (!detail.empty()) detail += ' ';
            detail.append(key).append("=").append(value);
        };
        for (const auto& [key, count] : counts_of(summary)) add(key, std::to_string(count));
        // An absent CRC or cause is left out here, where the JSON form writes null, so scripts
        // should look words up by key and not by position.
        if (summary.crc) add("crc32", crc_text(*summary.crc));
        if (summary.cause != nullptr) add("cause", summary.cause);
        line("summary", "", "", set_state_word(summary.state), detail);
    }
    // Scripts have the rows: a row not ok is a file --heal writes.
    void heal_writes(const std::vector<std::string>&) override {}

private:
    void line(const std::string& section, const std::string& file, const std::string& payload, const char* verdict,
              const std::string& detail) const
    {
        // Adds only the tabs and the line end; callers pass free text through tsv_field first.
        print(section + "\t" + file + "\t" + payload + "\t" + verdict + "\t" + detail + "\n");
    }
};

// The members of a JSON object, in the order added, each value already
// JSON.
class JsonMembers {
public:
    // The separator's pointer is kept, not a copy, so it must outlive this object; string literals
    // do.
    explicit JsonMembers(const char* between = ", ") : between_(between) {}
    // The key is escaped here but the value goes in as given: a string must pass through
    // json_string first, while numbers and null go in bare.
    JsonMembers& add(const std::string& key, const std::string& value)
    {
        // Written before each member but the first, since JSON allows no trailing comma.
        if (!text_.empty()) text_ += between_;
        text_.append(json_string(key)).append(": ").append(value);
        return *this;
    }
    // A name: its string, and where the name is not UTF-8 (its string then
    // has U+FFFD in place of each byte that is no part of a character)
    // also its bytes in hexadecimal, under the key and "_hex".
    JsonMembers& name(const std::string& key, const std::string& bytes)
    {
        add(key, json_string(bytes));
        return is_utf8(bytes) ? *this : add(key + "_hex", json_string(hex_of(bytes)));
    }
    JsonMembers& number_or_null(const std::string& key, int64_t number)
    {
        return add(key, number < 0 ? "null" : std::to_string(number));
    }
    const std::string& text() const { return text_; }
    std::string object() const { return std::string("{").append(text_).append("}"); }

private:
    const char* between_;
    std::string text_;
};

// One document, written as the rows come: the opening facts, the rows
// (data sections, then recovery sections), the text check, the summary.
class JsonPrinter : public CheckPrinter {
public:
    void opening(const char* first_section, const std::string& name, int32_t last) override
    {
        // The text is taken without its closing brace: the object and the row array stay open for
        // what follows, and the document parses only once summary has closed it.
        JsonMembers facts(",\n  ");
        facts.add("version", "1").name("first_section", first_section).name("output", name);
        facts.add("last_section", std::to_string(last));
        print(std::string("{\n  ").append(facts.text()).append(",\n  \"rows\": ["));
    }
    void row(const SectionReport& report) override
    {
        JsonMembers row;
        // A string even for a plain number, so that "7", "R01" and "5-9" share one type.
        row.add("section", json_string(number_of(report)));
        row.add("kind", json_string(report.label.empty() ? "data" : "recovery"));
        row.add("from", std::to_string(report.number)).add("to", std::to_string(report.number));
        if (report.name.empty()) {
            row.add("file", "null");
        } else {
            row.name("file", report.name);
        }
        row.number_or_null("payload_bytes", report.payload);
        add_row(row, verdict_word(report.judgement.verdict), report.judgement.detail);
    }
    void missing_run(int64_t from, int64_t to) override
    {
        JsonMembers row;
        row.add("section", json_string(run_of(from, to))).add("kind", json_string("data"));
        row.add("from", std::to_string(from)).add("to", std::to_string(to));
        row.add("file", "null").add("payload_bytes", "null");
        add_row(row, "missing", format("a run of %lld sections", run_length(from, to)));
    }
    void text(const std::string& problem) override
    {
        end_rows();
        JsonMembers text;
        text.add("verdict", json_string(problem.empty() ? "ok" : "damaged")).add("detail", json_string(problem));
        // The trailing comma counts on summary coming next.
        print(std::string("  \"text\": ").append(text.object()).append(",\n"));
        text_shown_ = true;
    }
    void summary(const CheckSummary& summary) override
    {
        // Does nothing when text has already closed the array.
        end_rows();
        if (!text_shown_) print("  \"text\": null,\n");
        JsonMembers members;
        members.add("verdict", json_string(set_state_word(summary.state)));
        for (const auto& [key, count] : counts_of(summary)) members.add(key, std::to_string(count));
        members.add("crc32", summary.crc ? json_string(crc_text(*summary.crc)) : "null");
        members.add("cause", summary.cause != nullptr ? json_string(summary.cause) : "null");
        members.add("message", json_string(summary.text));
        print(std::string("  \"summary\": ").append(members.object()).append("\n}\n"));
    }
    // Scripts have the rows: a row not ok is a file --heal writes.
    void heal_writes(const std::vector<std::string>&) override {}

private:
    // Must come before end_rows: the separator is chosen by the count of rows so far, and the
    // array cannot be reopened.
    void add_row(JsonMembers& row, const char* verdict, const std::string& detail)
    {
        row.add("verdict", json_string(verdict)).add("detail", json_string(detail));
        print(std::string(rows_ == 0 ? "\n    " : ",\n    ").append(row.object()));
        ++rows_;
    }
    void end_rows()
    {
        if (rows_ < 0) return;
        // With no rows the bracket closes on the same line, giving "rows": [].
        print(rows_ == 0 ? "],\n" : "\n  ],\n");
        rows_ = -1;
    }
    long rows_ = 0;  // printed so far; -1 once the array is closed
    bool text_shown_ = false;
};

}  // namespace

const char* set_state_word(SetState state)
{
    // Without a default case, compilers can warn when a new state has no word here.
    switch (state) {
    case SetState::whole: return "whole";
    case SetState::repairable: return "repairable";
    case SetState::lost: return "lost";
    }
    return "";
}

void CheckPrinter::print(const std::string& text) const
{
    if (meter_ != nullptr) meter_->pause();
    // Console output is checked once, at the end: its error flag is sticky.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    if (meter_ != nullptr) meter_->resume();
}

std::unique_ptr<CheckPrinter> printer_for(CheckFormat format)
{
    if (format == CheckFormat::tab_separated) return std::make_unique<TsvPrinter>();
    if (format == CheckFormat::json) return std::make_unique<JsonPrinter>();
    // People's form also serves as the fallback for a value not tested above.
    return std::make_unique<PeoplePrinter>();
}
