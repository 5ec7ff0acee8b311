#include "plivanto/check_report.h"

#include <cstdio>

#include "shared/console_text.h"

namespace {

class PeoplePrinter : public CheckPrinter {
public:
    void opening(const char* first_section, const std::string& shown_name, int32_t last) override
    {
        std::printf("Checking %s : %s, last section %ld\n\n", first_section, shown_name.c_str(), static_cast<long>(last));
    }
    void row(const SectionReport& report) override
    {
        std::string verdict = verdict_word(report.judgement.verdict);
        if (!report.judgement.detail.empty()) verdict += " (" + report.judgement.detail + ")";
        const std::string payload = report.payload < 0 ? "" : std::to_string(report.payload) + " bytes";
        const std::string number = report.label.empty() ? std::to_string(report.number) : report.label;
        std::printf("%6s  %-20s %16s  %s\n", number.c_str(), report.name.empty() ? "missing" : report.name.c_str(),
                    payload.c_str(), verdict.c_str());
    }
    void missing_run(int64_t from, int64_t to) override
    {
        const std::string run = std::to_string(from) + "-" + std::to_string(to);
        const long long length = static_cast<long long>(to) - static_cast<long long>(from) + 1;
        std::printf("%6s  %-20s %16s  missing (a run of %lld sections)\n", run.c_str(), "missing", "", length);
    }
    void text(const std::string& problem) override
    {
        std::printf("\nUuencoded text : %s\n", problem.empty() ? "ok" : problem.c_str());
    }
    void summary(bool, const std::string& text) override { std::printf("\n%s\n", text.c_str()); }
    void heal_writes(const std::vector<std::string>& names) override
    {
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + shown_name(name.c_str());
        std::printf("--heal would write : %s\n", list.c_str());
    }
};

class TsvPrinter : public CheckPrinter {
public:
    void opening(const char*, const std::string&, int32_t) override
    {
        std::printf("section\tfile\tpayload_bytes\tverdict\tdetail\n");
    }
    void row(const SectionReport& report) override
    {
        const std::string number = report.label.empty() ? std::to_string(report.number) : report.label;
        std::printf("%s\t%s\t%s\t%s\t%s\n", number.c_str(), report.name.c_str(),
                    report.payload < 0 ? "" : std::to_string(report.payload).c_str(),
                    verdict_word(report.judgement.verdict), report.judgement.detail.c_str());
    }
    void missing_run(int64_t from, int64_t to) override
    {
        const long long first = from;
        const long long last = to;
        std::printf("%lld-%lld\t\t\tmissing\ta run of %lld sections\n", first, last, last - first + 1);
    }
    void text(const std::string& problem) override
    {
        std::printf("text\t\t\t%s\t%s\n", problem.empty() ? "ok" : "damaged", problem.c_str());
    }
    void summary(bool sound, const std::string& text) override
    {
        std::printf("summary\t\t\t%s\t%s\n", sound ? "ok" : "failed", text.c_str());
    }
    // Scripts have the rows: a row not ok is a file --heal writes.
    void heal_writes(const std::vector<std::string>&) override {}
};

}  // namespace

std::unique_ptr<CheckPrinter> printer_for(CheckFormat format)
{
    if (format == CheckFormat::tab_separated) return std::make_unique<TsvPrinter>();
    return std::make_unique<PeoplePrinter>();
}
